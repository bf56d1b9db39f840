// gss-ntlmssp 1.2 leaks a little with each credential and context (the name struct of a
// server credential, the digests it fetches from OpenSSL): not ours to free, so the leak
// checker leaves stacks through it alone. Its stacks go through libcrypto, which has no frame
// pointers, so only the slow unwinder reaches the gss-ntlmssp frames.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
