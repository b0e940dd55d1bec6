// Sanitizer defaults for processes that host the browser engine. The engine
// (not built with the sanitizer) deletes some objects through a base class
// of another size, and keeps caches until the process ends; neither is a
// fault of ours, and both would stop every run.
extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n";
}
}
