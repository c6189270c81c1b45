// The runtime library's first translation unit; its helpers follow in their
// own files.
namespace caldre::runtime {
int RuntimeLibraryVersion() { return 1; }
}  // namespace caldre::runtime
