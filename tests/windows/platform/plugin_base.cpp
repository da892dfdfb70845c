// A library the test plugin needs: it lies beside the plugin, not beside the test program.
extern "C" __declspec(dllexport) int quillarPluginBase() {
    return 40;
}
