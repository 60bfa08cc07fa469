/*
 * Loads the conversation vectors from a JSON file into structs for the tests. The field helpers
 * look up a member and check its kind; a missing field fails the test but gives an empty or false
 * value, so the reading goes on and can report further faults in the same run. A file that cannot
 * be opened or parsed gives an empty list.
 */
#include "internal/testutil/vectors.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/json.h"

namespace testutil {

namespace {

// VECTORS_DIR must expand to a string literal, which is joined with the file name at compile time.
constexpr char kPath[] = VECTORS_DIR "/conversations.json";

std::string stringField(const Json& obj, const char* key) {
  const Json& v = obj[key];
  EXPECT_EQ(v.kind, Json::Kind::kString) << key << " is not a string";
  return v.text;
}

bool boolField(const Json& obj, const char* key) {
  const Json& v = obj[key];
  EXPECT_EQ(v.kind, Json::Kind::kBool) << key << " is not a boolean";
  return v.boolean;
}

}  // namespace

std::vector<ConversationVector> ReadConversationVectors() {
  std::vector<ConversationVector> out;
  std::ifstream f(kPath);
  if (!f) {
    ADD_FAILURE() << "cannot open " << kPath;
    return out;
  }
  std::stringstream text;
  text << f.rdbuf();
  auto [root, err] = ParseJson(text.str());
  if (!err.ok()) {
    ADD_FAILURE() << kPath << ": " << err.text();
    return out;
  }
  // If "vectors" is missing, root gives null, which has no items, so the list stays empty beside
  // the recorded failure.
  for (const Json& v : root["vectors"].items) {
    ConversationVector c;
    c.name = stringField(v, "name");
    c.secret = stringField(v, "secret");
    c.bob_priv = stringField(v, "bob_priv");
    c.bob_pub = stringField(v, "bob_pub");
    c.alice_initial_priv = stringField(v, "alice_initial_priv");
    for (const Json& e : v["events"].items) {
      VectorEvent ev;
      ev.sender = stringField(e, "sender");
      ev.plaintext = stringField(e, "plaintext");
      ev.pdu = stringField(e, "pdu");
      ev.stream = stringField(e, "stream");
      ev.platform_encoder_stream = stringField(e, "platform_encoder_stream");
      ev.receiver_dh_step = boolField(e, "receiver_dh_step");
      // The generated key is there exactly when a step is taken.
      EXPECT_EQ(e.Find("receiver_generated_priv") != nullptr, ev.receiver_dh_step)
          << c.name << ": receiver_generated_priv does not match receiver_dh_step";
      // The key is looked up only after a step, because operator[] would fail the test for an
      // absent one.
      if (ev.receiver_dh_step) {
        ev.receiver_generated_priv = stringField(e, "receiver_generated_priv");
      }
      c.events.push_back(std::move(ev));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace testutil
