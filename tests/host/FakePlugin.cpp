// A library that looks like the plug-in but lacks Term, for the host's missing-export path.
extern "C" __attribute__((visibility("default"))) int Init(void** plugin)
{
    *plugin = nullptr;
    return 1;
}
extern "C" __attribute__((visibility("default"))) int ConfigInit(void*)
{
    return 0;
}
