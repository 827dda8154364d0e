// velkor_api.python_api.admin.logs
#include "velkor/module.hpp"

namespace {

using namespace velkor;

const ModuleDef module{
    .name = "velkor_api.python_api.admin.logs",
    .doc = nullptr,
    .imports = {},
};

} // namespace

VELKOR_MODULE(logs, module)
