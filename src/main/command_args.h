#pragma once
// The arguments of one page command, decoded by key and kind, and the invalid-argument text.
// Threading: none kept; an Args reads the call's arguments it was made over, which must outlive it.

#include "settings/settings.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::shell {

// The invalid-argument text: names the command, the key and the decoder's reason.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// Every getter gives the value or the invalid-argument text. A missing key is refused, except by the
// opt_ getters, which take a missing key and null alike as none. Integers are only those the JSON
// reader holds as integers (1.0 is a floating point number), within the kind's range.
class Args {
public:
    template <class T>
    using Got = std::expected<T, std::string>;

    Args(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

    Got<std::string> str(std::string_view key) const;
    Got<std::optional<std::string>> opt_str(std::string_view key) const;
    Got<bool> boolean(std::string_view key) const;
    Got<std::uint32_t> u32(std::string_view key) const;
    Got<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
    Got<std::int64_t> i64(std::string_view key) const;
    Got<std::vector<std::int64_t>> i64_list(std::string_view key) const;
    Got<settings::Settings> settings_record(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    std::unexpected<std::string> missing(std::string_view key) const;
    std::unexpected<std::string> bad(std::string_view key, std::string_view reason) const;

    const nlohmann::json& args_;
    std::string_view command_;
};

}  // namespace corvanta::shell
