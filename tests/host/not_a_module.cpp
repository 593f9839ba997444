// A shared object in the module folder that exports no tables; the host must skip it.
extern "C" __attribute__((visibility("default"))) int NotAModule() { return 0; }
