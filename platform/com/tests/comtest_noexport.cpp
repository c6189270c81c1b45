// A module without DllGetClassObject: activation through it must fail with
// CO_E_ERRORINDLL.
extern "C" __attribute__((visibility("default"))) int ComTestNoExportMarker() { return 42; }
