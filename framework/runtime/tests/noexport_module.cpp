// A module without DllGetClassObject, for the module-search tests.
extern "C" __attribute__((visibility("default"))) int NoExportModuleMarker() { return 7; }
