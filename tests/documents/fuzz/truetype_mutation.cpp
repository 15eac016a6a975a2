// Feeds the font parser real fonts with random byte mutations, overwritten
// offsets and truncations; run under AddressSanitizer and UBSan, any read
// outside the data or arithmetic fault ends the run. A fixed seed per round
// keeps a failure reproducible.
//
// Usage: truetype_mutation [rounds] [seconds]
// Each font gets up to `rounds` rounds (default 1000) and an equal share of
// `seconds` of wall time (default: no limit), whichever ends first, but at
// least one round; the rounds each font managed are printed, so a loaded
// machine runs fewer rounds instead of running out of its time limit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "documents/truetype_font.hpp"

namespace {

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void exercise(std::string_view data, int face) {
    auto font = vesko::pdf::load_font_bytes(data, face);
    if (!font) return;
    for (std::uint32_t cp : {0x20u, 0x41u, 0xE9u, 0x4E2Du, 0xFFFFu, 0x1F600u, 0xFFFFFFFFu}) {
        const auto g = font->glyph_id(cp);
        (void)vesko::pdf::glyph_width(*font, g);
    }
    // The rebuilt face must itself parse.
    if (!vesko::pdf::parse_font(font->font_file, 0)) {
        std::fprintf(stderr, "rebuilt face does not parse\n");
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0;
    const std::vector<const char*> paths = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                            "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"};
    const auto share = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds / static_cast<double>(paths.size())));
    std::string report;
    for (const char* path : paths) {
        const std::string font = read_all(path);
        if (font.size() < 12) {
            std::fprintf(stderr, "missing font %s (scripts/setup.sh installs it)\n", path);
            return 1;
        }
        // The head of the file (directories, small tables) is where offsets
        // live; most mutations aim there.
        const std::size_t hot = std::min<std::size_t>(font.size(), 4096);
        const Clock::time_point stop = Clock::now() + share;
        int round = 0;
        for (; round < rounds && (round == 0 || seconds <= 0 || Clock::now() < stop); ++round) {
            std::mt19937_64 rng(static_cast<std::uint64_t>(round) * 7919u + font.size());
            std::string data = font;
            const int edits = 1 + static_cast<int>(rng() % 16);
            for (int e = 0; e < edits; ++e) {
                const std::size_t span = rng() % 4 == 0 ? data.size() : hot;
                const std::size_t at = rng() % span;
                switch (rng() % 3) {
                    case 0: data[at] = static_cast<char>(rng()); break;
                    case 1:
                        for (std::size_t k = 0; k < 4 && at + k < data.size(); ++k) data[at + k] = '\xFF';
                        break;
                    default: data[at] ^= static_cast<char>(1u << (rng() % 8)); break;
                }
            }
            if (rng() % 3 == 0) data.resize(rng() % (data.size() + 1));
            exercise(data, static_cast<int>(rng() % 4));
            // Truncations of the unchanged font.
            exercise(std::string_view(font).substr(0, rng() % font.size()), 0);
        }
        const std::string name(path);
        report += (report.empty() ? "" : ", ") + name.substr(name.rfind('/') + 1) + " " + std::to_string(round) +
                  " of " + std::to_string(rounds) + " rounds";
    }
    std::printf("truetype_mutation: %s, no fault\n", report.c_str());
    return 0;
}
