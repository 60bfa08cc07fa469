// The one source of the targets that make the test code's precompiled
// header: they are built for the header alone.
int main() { return 0; }
