// Build-time generator: turns ui/ into the embedded asset table (Brotli streams behind a perfect hash)
// and config/ into the context's configuration values and pictures, as C++ source.
//
//   corvanta_asset_gen [--app-json APP_JSON] UI_DIR CONFIG_DIR EXPECTED_FILES OUT_ASSETS_CPP
//                      OUT_CONFIG_CPP [PAGE_HTML]
//   corvanta_asset_gen --join-page PAGE_DIR OUT_HTML
//
// APP_JSON is the packaging data the build filled in with the project version; without it the
// generator reads CONFIG_DIR/app.json. Icon paths in it stay relative to CONFIG_DIR.
//
// The page is written in pieces under page/: index.html is the document with the lines
// "<!-- @style -->" and "<!-- @script -->", which the join replaces by one style block made of
// style/*.css and one script made of script/*.js, each in file-name order. The joined file, when given
// as PAGE_HTML, is the entry "/index.html" beside the files of ui/ (which then must not hold one).
//
// Fails (exit 1, one line on stderr) when the table would not hold exactly EXPECTED_FILES files, when a
// configuration file is missing or malformed, when no perfect hash is found, or when the page pieces
// cannot be joined (a marker missing or doubled, a piece that would close its block early).

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "context/siphash.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Failure("cannot read " + p.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& p, const std::string& text) {
    {
        std::ifstream in(p, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == text) return;  // keep the time stamp: nothing downstream needs rebuilding
        }
    }
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw Failure("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

Bytes brotli(const Bytes& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    Bytes out(size);
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data()))
        throw Failure("brotli compression failed");
    out.resize(size);
    return out;
}

// A C++ string literal; octal escapes have a fixed length, so no following character can join them.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {  // '?' avoids trigraph-like sequences
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void byte_array(std::ostringstream& os, const std::string& name, const Bytes& data) {
    os << "alignas(16) constexpr std::uint8_t " << name << "[" << std::max<std::size_t>(data.size(), 1)
       << "] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 20 == 0) os << "\n   ";
        char buf[8];
        std::snprintf(buf, sizeof buf, " 0x%02x,", data[i]);
        os << buf;
    }
    if (data.empty()) os << "0";
    os << "\n};\n";
}

struct Hashes {
    std::uint32_t g, f1, f2;
};

Hashes hash_key(std::uint64_t hk, std::string_view key) {
    corvanta::context::sip::Hasher128<1, 3> h(0, hk);
    std::uint8_t prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(std::uint64_t{key.size()} >> (8 * i));
    h.write(prefix);
    h.write({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    const auto out = h.finish();
    return {static_cast<std::uint32_t>(out.h1 >> 32), static_cast<std::uint32_t>(out.h1),
            static_cast<std::uint32_t>(out.h2)};
}

struct Phf {
    std::uint64_t key = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> disps;
    std::vector<std::size_t> order;  // order[index] = position of the key in the input list
};

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::optional<Phf> try_phf(const std::vector<std::string>& keys, std::uint64_t hk, std::size_t nbuckets) {
    const std::size_t n = keys.size();
    std::vector<Hashes> hs;
    for (const auto& k : keys) hs.push_back(hash_key(hk, k));
    std::vector<std::vector<std::size_t>> buckets(nbuckets);
    for (std::size_t i = 0; i < n; ++i) buckets[hs[i].g % nbuckets].push_back(i);
    std::vector<std::size_t> bucket_order(nbuckets);
    for (std::size_t i = 0; i < nbuckets; ++i) bucket_order[i] = i;
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Phf phf;
    phf.key = hk;
    phf.disps.assign(nbuckets, {0, 0});
    std::vector<std::optional<std::size_t>> slots(n);
    for (std::size_t b : bucket_order) {
        const auto& members = buckets[b];
        bool placed = members.empty();
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::size_t> idx;
                bool ok = true;
                for (std::size_t m : members) {
                    const std::uint32_t mixed = d2 + hs[m].f1 * d1 + hs[m].f2;
                    const std::size_t at = mixed % n;
                    if (slots[at] || std::find(idx.begin(), idx.end(), at) != idx.end()) {
                        ok = false;
                        break;
                    }
                    idx.push_back(at);
                }
                if (!ok) continue;
                for (std::size_t j = 0; j < members.size(); ++j) slots[idx[j]] = members[j];
                phf.disps[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    for (const auto& s : slots) phf.order.push_back(*s);
    return phf;
}

Phf make_phf(const std::vector<std::string>& keys) {
    const std::size_t nbuckets = std::max<std::size_t>(1, (keys.size() + 2) / 3);
    std::uint64_t state = 0x436f7276616e7461ULL;  // fixed seed: the same files give the same table
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (auto phf = try_phf(keys, splitmix64(state), nbuckets)) return *phf;
    }
    throw Failure("no perfect hash found for the page files");
}

nlohmann::json read_json(const fs::path& p) {
    const Bytes raw = read_file(p);
    try {
        return nlohmann::json::parse(raw.begin(), raw.end());
    } catch (const nlohmann::json::exception& e) {
        throw Failure(p.string() + ": " + e.what());
    }
}

std::string text_at(const nlohmann::json& j, const nlohmann::json::json_pointer& at, const fs::path& file) {
    if (!j.contains(at) || !j.at(at).is_string())
        throw Failure(file.string() + ": " + at.to_string() + " must be a string");
    return j.at(at).get<std::string>();
}

bool flag_at(const nlohmann::json& j, const nlohmann::json::json_pointer& at, const fs::path& file) {
    if (!j.contains(at) || !j.at(at).is_boolean())
        throw Failure(file.string() + ": " + at.to_string() + " must be true or false");
    return j.at(at).get<bool>();
}

std::vector<std::string> texts_at(const nlohmann::json& j, const nlohmann::json::json_pointer& at,
                                  const fs::path& file) {
    if (!j.contains(at) || !j.at(at).is_array())
        throw Failure(file.string() + ": " + at.to_string() + " must be a list of strings");
    std::vector<std::string> out;
    for (const auto& v : j.at(at)) {
        if (!v.is_string()) throw Failure(file.string() + ": " + at.to_string() + " must be a list of strings");
        out.push_back(v.get<std::string>());
    }
    return out;
}

void string_list(std::ostringstream& os, const std::string& name, const std::vector<std::string>& items) {
    os << "constexpr std::string_view " << name << "[" << std::max<std::size_t>(items.size(), 1) << "] = {";
    for (const auto& s : items) os << "\n    " << literal(s) << ",";
    if (items.empty()) os << "\"\"";
    os << "\n};\n";
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The pieces of one folder with the given extension, in file-name order, one after the other.
std::string join_pieces(const fs::path& dir, std::string_view ext, std::string_view closing) {
    if (!fs::is_directory(dir)) throw Failure("no piece folder " + dir.string());
    std::vector<fs::path> pieces;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) pieces.push_back(e.path());
    std::sort(pieces.begin(), pieces.end());
    std::string out;
    for (const auto& p : pieces) {
        const Bytes raw = read_file(p);
        std::string text(raw.begin(), raw.end());
        // The block is raw text up to its closing tag: a piece holding one would end it early.
        if (lower(text).find(closing) != std::string::npos)
            throw Failure(p.string() + " holds \"" + std::string(closing) + "\", which would end its block early");
        out += "/* " + p.filename().string() + " */\n" + text;
        if (!text.empty() && text.back() != '\n') out += '\n';
    }
    return out;
}

std::size_t marker_at(const std::string& doc, std::string_view marker, const fs::path& file) {
    const auto at = doc.find(marker);
    if (at == std::string::npos || doc.find(marker, at + 1) != std::string::npos)
        throw Failure(file.string() + " must hold the line " + std::string(marker) + " exactly once");
    return at;
}

std::string join_page(const fs::path& page) {
    const fs::path doc_file = page / "index.html";
    const Bytes raw = read_file(doc_file);
    const std::string doc(raw.begin(), raw.end());
    constexpr std::string_view kStyle = "<!-- @style -->", kScript = "<!-- @script -->";
    // Both markers are found in the template before anything is put in, so a piece's text can never
    // pass for one.
    const auto s_at = marker_at(doc, kStyle, doc_file), j_at = marker_at(doc, kScript, doc_file);
    if (s_at > j_at) throw Failure(doc_file.string() + " must hold the style marker before the script marker");
    return doc.substr(0, s_at) + "<style>\n" + join_pieces(page / "style", ".css", "</style") + "</style>" +
           doc.substr(s_at + kStyle.size(), j_at - s_at - kStyle.size()) + "<script>\n" +
           join_pieces(page / "script", ".js", "</script") + "</script>" + doc.substr(j_at + kScript.size());
}

std::string gen_assets(const fs::path& ui, const fs::path& config, std::size_t expected,
                       const std::optional<fs::path>& page_html) {
    if (!fs::is_directory(ui)) throw Failure("no page folder " + ui.string());
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(ui))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back("/" + fs::relative(f, ui).generic_string());
    if (page_html) {
        if (std::find(keys.begin(), keys.end(), "/index.html") != keys.end())
            throw Failure("the page folder " + ui.string() + " holds an index.html beside the joined page");
        files.push_back(*page_html);
        keys.push_back("/index.html");
    }
    if (files.size() != expected)
        throw Failure("the page folder " + ui.string() + " holds " + std::to_string(files.size()) +
                      " files; the asset table must have exactly " + std::to_string(expected));
    const Phf phf = make_phf(keys);

    std::ostringstream os;
    os << "// Generated by corvanta_asset_gen from " << ui.filename().string() << "/. Do not edit.\n"
       << "#include \"context/generated.h\"\n\n"
       << "namespace corvanta::context::generated {\nnamespace {\n\n";
    for (std::size_t i = 0; i < phf.order.size(); ++i) {
        const auto& f = files[phf.order[i]];
        os << "// " << keys[phf.order[i]] << "\n";
        byte_array(os, "entry_" + std::to_string(i), brotli(read_file(f)));
    }
    os << "\nconstexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < phf.order.size(); ++i)
        os << "    {" << literal(keys[phf.order[i]]) << ", entry_" << i << "},\n";
    os << "};\n\nconstexpr Displacement kDisplacements[] = {\n";
    for (const auto& [d1, d2] : phf.disps) os << "    {" << d1 << "u, " << d2 << "u},\n";
    os << "};\n\n";

    const std::pair<const char*, const char*> pictures[] = {
        {"tray_idle_data", "icons/tray-idle.png"},
        {"tray_recording_data", "icons/tray-recording.png"},
        {"icon_32_data", "icons/32x32.png"},
        {"icon_128_data", "icons/128x128.png"},
    };
    std::size_t sizes[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const Bytes png = read_file(config / pictures[i].second);
        sizes[i] = png.size();
        os << "// " << pictures[i].second << "\n";
        byte_array(os, pictures[i].first, png);
    }
    char hk[32];
    std::snprintf(hk, sizeof hk, "0x%016llxULL", static_cast<unsigned long long>(phf.key));
    os << "\n}  // namespace\n\n"
       << "AssetMap asset_map() { return AssetMap{" << hk << ", kDisplacements, kEntries}; }\n\n";
    const char* fns[] = {"tray_idle", "tray_recording", "icon_32", "icon_128"};
    for (std::size_t i = 0; i < 4; ++i)
        os << "std::span<const std::uint8_t> " << fns[i] << "() { return {" << pictures[i].first << ", "
           << sizes[i] << "}; }\n";
    os << "\n}  // namespace corvanta::context::generated\n";
    return os.str();
}

std::string gen_config(const fs::path& config, const fs::path& app_file) {
    using P = nlohmann::json::json_pointer;
    const fs::path grant_file = config / "capabilities" / "settings.json";
    const auto app = read_json(app_file);
    const auto grant = read_json(grant_file);

    const auto csp = app.contains(P("/app/security/csp")) ? app.at(P("/app/security/csp")) : nlohmann::json();
    if (!csp.is_null() && !csp.is_string()) throw Failure(app_file.string() + ": /app/security/csp must be null or a string");

    for (const auto& icon : texts_at(app, P("/bundle/icon"), app_file))
        if (!fs::is_regular_file(config / icon))
            throw Failure(app_file.string() + ": the bundle icon " + icon + " is missing");

    std::vector<std::string> commands;
    if (!grant.contains("commands") || !grant.at("commands").is_object())
        throw Failure(grant_file.string() + ": /commands must map modules to command lists");
    for (const auto& [module, names] : grant.at("commands").items()) {
        for (const auto& name : texts_at(grant, P("/commands/" + module), grant_file))
            commands.push_back("plugin:" + module + "|" + name);
    }
    std::sort(commands.begin(), commands.end());
    if (std::adjacent_find(commands.begin(), commands.end()) != commands.end())
        throw Failure(grant_file.string() + ": a command is listed twice");

    std::ostringstream os;
    os << "// Generated by corvanta_asset_gen from config/. Do not edit.\n"
       << "#include \"context/generated.h\"\n\n"
       << "namespace corvanta::context::generated {\nnamespace {\n\n";
    string_list(os, "kIcons", texts_at(app, P("/bundle/icon"), app_file));
    string_list(os, "kManifests", texts_at(grant, P("/manifests"), grant_file));
    string_list(os, "kWindows", texts_at(grant, P("/windows"), grant_file));
    string_list(os, "kCommands", commands);
    const auto n_icons = texts_at(app, P("/bundle/icon"), app_file).size();
    const auto n_manifests = texts_at(grant, P("/manifests"), grant_file).size();
    const auto n_windows = texts_at(grant, P("/windows"), grant_file).size();
    os << "\n}  // namespace\n\n"
       << "const ConfigValues kConfig{\n"
       << "    " << literal(text_at(app, P("/productName"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/version"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/identifier"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/build/frontendDist"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/package/name"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/package/authors"), app_file)) << ",\n"
       << "    " << literal(text_at(app, P("/package/description"), app_file)) << ",\n"
       << "    {kIcons, " << n_icons << "},\n"
       << "    " << (csp.is_null() ? "false" : "true") << ",\n"
       << "    " << literal(csp.is_null() ? "" : csp.get<std::string>()) << ",\n"
       << "    " << (flag_at(app, P("/app/withGlobalBridge"), app_file) ? "true" : "false") << ",\n"
       << "    " << (flag_at(app, P("/app/security/freezePrototype"), app_file) ? "true" : "false") << ",\n"
       << "};\n\n"
       << "const GrantValues kGrant{\n"
       << "    {kManifests, " << n_manifests << "},\n"
       << "    {kWindows, " << n_windows << "},\n"
       << "    " << (flag_at(grant, P("/local"), grant_file) ? "true" : "false") << ",\n"
       << "    {kCommands, " << commands.size() << "},\n"
       << "};\n\n}  // namespace corvanta::context::generated\n";
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    const char* const program = argv[0];
    std::optional<fs::path> app_json;
    if (argc >= 3 && std::string_view(argv[1]) == "--app-json") {
        app_json = argv[2];
        argc -= 2;
        argv += 2;  // the rest reads as without the option
    }
    if (!app_json && argc == 4 && std::string_view(argv[1]) == "--join-page") {
        try {
            write_if_changed(argv[3], join_page(argv[2]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvanta_asset_gen: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s [--app-json APP_JSON] UI_DIR CONFIG_DIR EXPECTED_FILES OUT_ASSETS_CPP "
                     "OUT_CONFIG_CPP [PAGE_HTML]\n"
                     "       %s --join-page PAGE_DIR OUT_HTML\n",
                     program, program);
        return 2;
    }
    try {
        const std::size_t expected = std::stoul(argv[3]);
        const std::optional<fs::path> page = argc == 7 ? std::optional<fs::path>(argv[6]) : std::nullopt;
        // Both are made before either is written, so a failure leaves no half-updated pair.
        const fs::path config_dir = argv[2];
        const std::string config = gen_config(config_dir, app_json ? *app_json : config_dir / "app.json");
        const std::string assets = gen_assets(argv[1], argv[2], expected, page);
        write_if_changed(argv[4], assets);
        write_if_changed(argv[5], config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvanta_asset_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
