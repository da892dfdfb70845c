// The test plugin: its answer needs the library beside it, so it loads only when the loader looks
// for that library in the plugin's own folder.
extern "C" __declspec(dllimport) int quillarPluginBase();

extern "C" __declspec(dllexport) int quillarPluginAnswer() {
    return quillarPluginBase() + 2;
}
