// OpenSSL keeps an error queue for each thread that touches it (904 bytes on this platform) and
// frees it as the thread ends. grpc does its connections' TLS work on its own threads and on
// whichever thread polls a queue; those that end while the process exits can be reported as
// leaks of that queue, with stacks that end inside libcrypto. The same holds in the programs
// against the served binary. Our own use of libcrypto (the certificate fingerprint the pin is
// checked with) is checked by the unit test program, which suppresses nothing.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
