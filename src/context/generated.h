#pragma once
// What the build generates from config/ and ui/ (see gen/asset_gen.cpp); private to the context code.

#include <cstdint>
#include <span>
#include <string_view>

#include "context/asset_table.h"

namespace corvanta::context::generated {

struct ConfigValues {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view frontend_dist;
    std::string_view package_name;
    std::string_view authors;
    std::string_view description;
    std::span<const std::string_view> bundle_icons;
    bool has_csp;
    std::string_view csp;
    bool with_global_bridge;
    bool freeze_prototype;
};

struct GrantValues {
    std::span<const std::string_view> manifests;
    std::span<const std::string_view> windows;  // label patterns
    bool local;
    std::span<const std::string_view> commands;  // "plugin:" + module + "|" + name, sorted
};

extern const ConfigValues kConfig;
extern const GrantValues kGrant;

AssetMap asset_map();

std::span<const std::uint8_t> tray_idle();
std::span<const std::uint8_t> tray_recording();
std::span<const std::uint8_t> icon_32();
std::span<const std::uint8_t> icon_128();

}  // namespace corvanta::context::generated
