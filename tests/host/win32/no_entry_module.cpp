// A library that loads but is not an application module: it exports no entry.
extern "C" __declspec(dllexport) int tv_not_a_module()
{
    return 42;
}
