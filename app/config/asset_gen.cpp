// Build-time tool: turns the front end's built folder into the embedded asset table.
//   pallorin-asset-gen <dist folder> <output .cpp>
// Every regular file becomes one entry keyed by its URL path, compressed as one Brotli stream
// at quality 11. Entries are ordered by key so the same folder always gives the same output.
// The window icon is drawn from the logo in the folder when there is one.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 11;
constexpr int kIconSide = 32;
constexpr std::size_t kBytesPerLine = 40;

struct Entry {
    std::string key;
    std::string raw;
    std::string compressed;
};

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> compress(const std::string& raw) {
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// Each byte as a three-digit octal escape: unambiguous whatever follows it.
void write_literal(std::ostream& out, const std::string& bytes) {
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % kBytesPerLine == 0) out << (i == 0 ? "\"" : "\"\n    \"");
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(bytes[i]));
        out << buf;
    }
    out << '"';
}

// 32 × 32 RGBA from the logo, or a plain green disc on the theme's dark background.
std::string window_icon(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        const auto name = fs::path(entry.key).filename().string();
        if (!name.starts_with("logo") || !name.ends_with(".png")) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(entry.raw.data()),
                                          entry.raw.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        std::string pixels;
        if (full != nullptr) {
            GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0);
            GdkPixbuf* small = gdk_pixbuf_scale_simple(with_alpha, kIconSide, kIconSide, GDK_INTERP_HYPER);
            const int stride = gdk_pixbuf_get_rowstride(small);
            const guchar* data = gdk_pixbuf_read_pixels(small);
            for (int y = 0; y < kIconSide; ++y) {
                pixels.append(reinterpret_cast<const char*>(data + y * stride), kIconSide * 4);
            }
            g_object_unref(small);
            g_object_unref(with_alpha);
        }
        g_object_unref(loader);
        if (pixels.size() == kIconSide * kIconSide * 4) return pixels;
    }
    std::string pixels;
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            const double dx = x + 0.5 - kIconSide / 2.0;
            const double dy = y + 0.5 - kIconSide / 2.0;
            const bool inside = dx * dx + dy * dy <= 14.0 * 14.0;
            const std::array<unsigned char, 4> px =
                inside ? std::array<unsigned char, 4>{0x4a, 0xde, 0x80, 0xff}
                       : std::array<unsigned char, 4>{0x0b, 0x0e, 0x13, 0x00};
            pixels.append(reinterpret_cast<const char*>(px.data()), px.size());
        }
    }
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pallorin-asset-gen <dist folder> <output.cpp>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) {
        std::cerr << "pallorin-asset-gen: " << dist << " is not a folder\n";
        return 1;
    }

    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        auto raw = read_file(it->path());
        if (!raw) {
            std::cerr << "pallorin-asset-gen: cannot read " << it->path() << "\n";
            return 1;
        }
        auto packed = compress(*raw);
        if (!packed) {
            std::cerr << "pallorin-asset-gen: cannot compress " << it->path() << "\n";
            return 1;
        }
        entries.push_back({"/" + fs::relative(it->path(), dist).generic_string(), std::move(*raw), std::move(*packed)});
    }
    if (ec) {
        std::cerr << "pallorin-asset-gen: " << ec.message() << "\n";
        return 1;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated by pallorin-asset-gen from the front end's built files. Do not edit.\n"
        << "#include \"config/ui_assets.hpp\"\n\n"
        << "namespace pallorin {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].key << "\n"
            << "const unsigned char kAsset" << i << "[" << entries[i].compressed.size() + 1 << "] =\n    ";
        write_literal(out, entries[i].compressed);
        out << ";\n\n";
    }
    out << "const unsigned char kIcon[" << kIconSide * kIconSide * 4 + 1 << "] =\n    ";
    write_literal(out, window_icon(entries));
    out << ";\n\n";
    out << "const UiAsset kTable[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string key_literal;
        for (char c : entries[i].key) {
            if (c == '"' || c == '\\') key_literal += '\\';
            key_literal += c;
        }
        out << "    {\"" << key_literal << "\", {kAsset" << i << ", " << entries[i].compressed.size() << "}, "
            << entries[i].raw.size() << "},\n";
    }
    if (entries.empty()) out << "    {\"\", {}, 0},\n";
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const UiAsset> ui_asset_table() { return std::span(kTable, " << entries.size() << "); }\n\n"
        << "std::span<const unsigned char> default_window_icon() { return std::span(kIcon, "
        << kIconSide * kIconSide * 4 << "); }\n\n"
        << "}  // namespace pallorin\n";

    // Written beside the target and renamed, so an interrupted run never leaves half a table.
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) {
            std::cerr << "pallorin-asset-gen: cannot write " << temporary << "\n";
            return 1;
        }
    }
    fs::rename(temporary, output, ec);
    if (ec) {
        std::cerr << "pallorin-asset-gen: " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
