// velkor_api.python_api.auth.local.kestrins
#include "velkor/module.hpp"

namespace {

using namespace velkor;

const ModuleDef module{
    .name = "velkor_api.python_api.auth.local.kestrins",
    .doc = nullptr,
    .imports = {},
};

} // namespace

VELKOR_MODULE(kestrins, module)
