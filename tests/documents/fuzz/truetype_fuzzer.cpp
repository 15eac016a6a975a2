// libFuzzer target for the font parser, built with clang under ASan and UBSan
// by scripts/fuzz_truetype.sh. Each input is used twice:
//  - as a font file of its own (collection header, directory, tables);
//  - as an edit script on a real font read once at start-up: byte 0 picks the
//    font (the collection one time in four) and the face, bytes 1-4 a truncation length, and every following
//    5 bytes an offset (4 bytes, into the first 64 KiB where the directory
//    and the small tables live, or anywhere when its top bit is set) and the
//    byte to store there.
// Every loaded face must answer glyph and width lookups, and its rebuilt
// standalone file must load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/truetype_font.hpp"

namespace {

const std::vector<std::string>& real_fonts() {
    static const std::vector<std::string> fonts = [] {
        std::vector<std::string> out;
        for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}) {
            std::ifstream in(path, std::ios::binary);
            out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (out.back().size() < 12) {
                std::fprintf(stderr, "truetype_fuzzer: missing font %s (scripts/setup.sh installs it)\n", path);
                std::abort();
            }
        }
        return out;
    }();
    return fonts;
}

void exercise(std::string_view data, int face) {
    const auto font = vesko::pdf::load_font_bytes(data, face);
    if (!font) return;
    for (std::uint32_t cp : {0x0u, 0x20u, 0x41u, 0xE9u, 0x416u, 0x4E2Du, 0xAC00u, 0xFFFFu, 0x10000u, 0x1F600u,
                             0x10FFFFu, 0xFFFFFFFFu}) {
        (void)vesko::pdf::glyph_width(*font, font->glyph_id(cp));
    }
    (void)vesko::pdf::glyph_width(*font, 0xFFFF);
    if (!vesko::pdf::parse_font(font->font_file, 0)) {
        std::fprintf(stderr, "truetype_fuzzer: the rebuilt face does not load\n");
        std::abort();
    }
}

std::uint32_t u32_at(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    exercise(raw, size > 0 ? data[0] % 3 : 0);
    if (size < 5) return 0;

    const auto& fonts = real_fonts();
    // The 5 MB collection is copied and rebuilt at every run: one run in four.
    std::string font = fonts[data[0] % 4 == 3 ? 1 : 0];
    const int face = (data[0] >> 1) % 3;
    for (std::size_t at = 5; at + 5 <= size; at += 5) {
        const std::uint32_t where = u32_at(data + at);
        const std::size_t pos = (where & 0x80000000u) ? (where & 0x7FFFFFFFu) % font.size() : where % 65536 % font.size();
        font[pos] = static_cast<char>(data[at + 4]);
    }
    const std::uint32_t cut = u32_at(data + 1);
    if (cut != 0) font.resize(cut % (font.size() + 1));
    exercise(font, face);
    return 0;
}
