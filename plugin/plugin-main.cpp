// Module entry points and the CPU vector filter.
#include <obs-module.h>

#include <cstdint>

namespace {

obs_module_t* obs_module_pointer = nullptr;

// Module interface version the module is built for: 32.2.1 as major << 24 | minor << 16 | patch.
constexpr std::uint32_t module_interface_version = 0x20020001;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void obs_module_set_pointer(obs_module_t* module) {
    obs_module_pointer = module;
}

__attribute__((visibility("default"))) obs_module_t* obs_current_module(void) { return obs_module_pointer; }

__attribute__((visibility("default"))) uint32_t obs_module_ver(void) { return module_interface_version; }

__attribute__((visibility("default"))) const char* obs_module_description(void) {
    return "Posterizer Vantrel plus persistent realtime tracing and phosphor/metal/sheen effects";
}

__attribute__((visibility("default"))) bool obs_module_load(void) { return true; }

}  // extern "C"
