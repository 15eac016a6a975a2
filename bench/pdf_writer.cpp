// The PDF writer on a long Markdown text with Chinese and ASCII: time to lay
// out and write the file, and its size. bench/pdf_writer.sh runs it beside
// other converters on the same text.
//   bench_pdf_writer --make <markdown path> <pages>   writes the text
//   bench_pdf_writer <markdown path> <pdf path> [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "documents/pdf_text.hpp"
#include "documents/pdf_writer.hpp"

namespace {

// Sections of a heading and paragraphs that wrap to two or three lines,
// until the text fills `pages` pages of the tool's layout.
std::string make_markdown(int pages) {
    const vesko::pdf::Layout layout;
    const std::size_t per_page = 62;
    const std::string para =
        "这是一段用于性能测试的中文文本，其中夹杂着 ASCII words like build, test and deploy, "
        "以及一些标点符号：逗号、句号。排版时宽字符占两列。";
    std::string text = "# 性能测试文档 Benchmark document\n\n";
    std::size_t lines = vesko::pdf::markdown_to_lines(text, layout).size();
    for (int section = 1; lines < per_page * pages; ++section) {
        std::string block = "## 第" + std::to_string(section) + "节 Section " + std::to_string(section) + "\n\n";
        for (int p = 0; p < 4; ++p) block += std::to_string(p + 1) + ". " + para + "\n";
        block += "\n";
        const std::size_t more = vesko::pdf::markdown_to_lines(block, layout).size() - 1;
        if (lines + more > per_page * pages) break;
        text += block;
        lines += more;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--make") {
        std::ofstream(argv[2], std::ios::binary) << make_markdown(std::atoi(argv[3]));
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_pdf_writer <markdown> <pdf> [rounds] | --make <markdown> <pages>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const vesko::pdf::Layout layout;
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        // What the tool does: text to lines, font search, render, atomic write.
        const auto lines = vesko::pdf::markdown_to_lines(text, layout);
        if (!vesko::pdf::write_file(argv[2], lines, layout)) {
            std::fprintf(stderr, "bench_pdf_writer: cannot write %s\n", argv[2]);
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    std::ifstream out(argv[2], std::ios::binary | std::ios::ate);
    std::printf("vesko %.1f ms %lld bytes\n", best, static_cast<long long>(out.tellg()));
    return 0;
}
