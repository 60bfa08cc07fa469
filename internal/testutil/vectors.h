// The known-answer conversations of tests/vectors/conversations.json,
// computed by an independent implementation (see the README beside it).
#ifndef INTERNAL_TESTUTIL_VECTORS_H_
#define INTERNAL_TESTUTIL_VECTORS_H_

#include <string>
#include <vector>

namespace testutil {

// VectorEvent is one PDU of a conversation. Byte strings are in hex.
struct VectorEvent {
  std::string sender;  // "alice" or "bob"
  std::string plaintext;
  std::string pdu;                      // header key then body
  std::string stream;                   // the writer's four messages for the PDU
  std::string platform_encoder_stream;  // the same PDU from another encoder
  bool receiver_dh_step = false;
  // receiver_generated_priv is the key the receiver generates in its DH
  // step; empty when it takes none.
  std::string receiver_generated_priv;
};

// ConversationVector is one conversation from its keys on.
struct ConversationVector {
  std::string name;
  std::string secret;
  std::string bob_priv;
  std::string bob_pub;
  std::string alice_initial_priv;  // the initial sender's first ratchet key
  std::vector<VectorEvent> events;
};

// ReadConversationVectors reads the file. A file that cannot be read or
// parsed, or a field that is missing or of the wrong kind, fails the calling
// test; what could be read is returned.
std::vector<ConversationVector> ReadConversationVectors();

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_VECTORS_H_
