// velkor_api.python_api.sync.pelorins
#include "velkor/module.hpp"

namespace {

using namespace velkor;

const ModuleDef module{
    .name = "velkor_api.python_api.sync.pelorins",
    .doc = nullptr,
    .imports = {},
};

} // namespace

VELKOR_MODULE(pelorins, module)
