// A shared library that loads but is not an application module: it has neither entry nor registrant.
extern "C" __attribute__((visibility("default"))) int tv_not_a_module()
{
    return 42;
}
