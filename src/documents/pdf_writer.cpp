/*
 * Builds both PDF forms into one string through ObjectWriter, which records each object's byte
 * offset as the object begins so that finish can write the cross-reference table. render picks the
 * form, and paginate cuts the lines into page views. begin_document writes the header, catalog and
 * page tree; each form then adds its font objects and alternates content streams and page objects
 * before calling finish. count_pages reads a PDF back and counts page objects, skipping stream
 * bodies with next_stream and stream_end.
 */
#include "documents/pdf_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <sstream>

#include "documents/pdf_text.hpp"
#include "platform/fs.hpp"

namespace vesko::pdf {
namespace {

// The second line is a comment of bytes above 0x7F that marks the file as binary. Subtracting one
// from sizeof drops the terminator, leaving 15 bytes.
constexpr char kHeader[] = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

// A double the way a default text stream writes it: six significant digits,
// the shorter of fixed and exponent notation, no trailing zeros.
std::string number_text(double v) {
    std::ostringstream out;
    // The classic locale keeps '.' as the decimal separator with no grouping, whatever the global
    // locale: 11.5 prints as "11.5" and 11.0 as "11".
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

bool is_pdf_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// The next stream that begins at or after `from`: where its "stream"
// keyword stands and where its bytes start (past the keyword's line end);
// both npos when no stream follows.
struct StreamStart {
    std::size_t keyword = std::string_view::npos;
    std::size_t body = std::string_view::npos;
};

StreamStart next_stream(std::string_view data, std::size_t from) {
    for (std::size_t at = data.find("stream", from); at != std::string_view::npos; at = data.find("stream", at + 6)) {
        // The keyword follows its dictionary's ">>" (white space between)
        // and ends its line; "endstream" and text that merely holds the
        // word do not.
        std::size_t k = at;
        while (k > from && is_pdf_space(data[k - 1])) --k;
        // "endstream" contains "stream" but is preceded by "end", not ">>", so it is skipped; the
        // backward walk never passes from.
        if (k < from + 2 || data.substr(k - 2, 2) != ">>") continue;
        std::size_t body = at + 6;
        if (body < data.size() && data[body] == '\r') ++body;
        if (body < data.size() && data[body] == '\n') ++body;
        // The keyword must be followed by LF or CRLF, otherwise the search continues.
        if (body > at + 6) return {at, body};
    }
    return {};
}

// Just past the stream whose bytes start at `body`: its direct /Length when
// that lands on "endstream", else the first "endstream" after it.
std::size_t stream_end(std::string_view data, std::size_t body) {
    const std::size_t dict = data.rfind("<<", body);
    const std::size_t length_key = dict == std::string_view::npos ? dict : data.find("/Length", dict);
    if (length_key != std::string_view::npos && length_key < body) {
        std::size_t k = length_key + 7;
        while (k < body && is_pdf_space(data[k])) ++k;
        std::uint64_t length = 0;
        std::size_t digits = 0;
        // Capping at 19 digits keeps the value within uint64; a longer number is cut off there.
        while (k < body && data[k] >= '0' && data[k] <= '9' && digits < 19) {
            length = length * 10 + static_cast<std::uint64_t>(data[k] - '0');
            ++k;
            ++digits;
        }
        std::size_t after = k;
        while (after < body && is_pdf_space(data[after])) ++after;
        // "Direct" means digits followed by '/', '>' or the body. "6 0 R" fails because '0'
        // follows the 6, so the endstream search below is used instead.
        const bool direct = digits > 0 && (after >= body || data[after] == '/' || data[after] == '>');
        // This bound keeps body + length inside the data without overflowing.
        if (direct && length <= data.size() - body) {
            std::size_t end = body + static_cast<std::size_t>(length);
            while (end < data.size() && is_pdf_space(data[end])) ++end;
            if (data.substr(end, 9) == "endstream") return end + 9;
        }
    }
    const std::size_t end = data.find("endstream", body);
    // With no endstream the rest of the data counts as the stream, which ends the scan in
    // count_pages.
    return end == std::string_view::npos ? data.size() : end + 9;
}

}  // namespace

void ObjectWriter::begin_object(std::size_t number) {
    // The table grows when a number lies beyond the size given at construction.
    if (number >= offsets.size()) offsets.resize(number + 1, 0);
    offsets[number] = output.size();
    output += std::to_string(number);
    output += " 0 obj\n";
}

void ObjectWriter::stream_object(std::size_t number, std::string_view bytes, std::string_view extra) {
    begin_object(number);
    output += "<</Length ";
    output += std::to_string(bytes.size());
    output += extra;
    output += ">>\nstream\n";
    output += bytes;
    output += "\nendstream\n";
    end_object();
}

void ObjectWriter::finish() {
    const std::size_t xref = output.size();
    output += "xref\n0 ";
    output += std::to_string(offsets.size());
    output += "\n0000000000 65535 f \n";
    char entry[32];
    // Each entry is exactly 20 bytes, the digits followed by " 00000 n " and a newline. Object 0
    // was written above as the head of the free list.
    for (std::size_t n = 1; n < offsets.size(); ++n) {
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets[n]));
        output += entry;
    }
    output += "trailer\n<</Size ";
    output += std::to_string(offsets.size());
    output += "/Root 1 0 R>>\nstartxref\n";
    output += std::to_string(xref);
    output += "\n%%EOF\n";
}

std::vector<Page> paginate(const Lines& lines, const Layout& layout) {
    // With the defaults, (792 - 108) / 11 = 62.18, so 62 lines per page; 130 lines give pages of
    // 62, 62 and 6.
    const double per_page = (layout.page_height - 2.0 * layout.margin) / layout.leading;
    // The comparison keeps NaN and values beyond int32 from reaching the cast.
    std::int64_t l = 1;
    if (per_page >= 1.0) l = per_page < 2147483647.0 ? static_cast<std::int64_t>(per_page) : 2147483647;
    std::vector<Page> pages;
    const Page all(lines);
    // Pages are spans into lines and stay valid only while the caller's lines live.
    for (std::size_t at = 0; at < lines.size(); at += static_cast<std::size_t>(l)) {
        pages.push_back(all.subspan(at, std::min<std::size_t>(static_cast<std::size_t>(l), lines.size() - at)));
    }
    // Zero lines give one empty page so that the page tree is never empty.
    if (pages.empty()) pages.emplace_back();
    return pages;
}

bool has_non_ascii(const Lines& lines) {
    for (const auto& line : lines) {
        for (const char c : line) {
            if (static_cast<unsigned char>(c) >= 0x80) return true;
        }
    }
    return false;
}

std::string escape_text(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out.append(4, ' ');
        } else if (c == '(' || c == ')' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c > 0x7E) {
            out.push_back('?');
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string content_prologue(const Layout& layout) {
    // The defaults give "BT /F0 9 Tf 54 738 Td 11 TL\n": text starts one margin below the top, and
    // the T* after each line moves down by the leading.
    return "BT /F0 " + std::to_string(layout.font_size) + " Tf " + std::to_string(layout.margin) + " " +
           std::to_string(static_cast<std::int64_t>(layout.page_height) - layout.margin) + " Td " +
           number_text(layout.leading) + " TL\n";
}

void page_object(ObjectWriter& w, std::size_t number, std::size_t content, const Layout& layout) {
    w.begin_object(number);
    w.output += "<</Type/Page/Parent 2 0 R/MediaBox[0 0 ";
    w.output += std::to_string(layout.page_width);
    w.output += " ";
    w.output += std::to_string(layout.page_height);
    // Both forms name resource F0 as object 3, which is either the Courier font or the Type0 font.
    w.output += "]/Resources<</Font<</F0 3 0 R>>>>/Contents ";
    w.output += std::to_string(content);
    w.output += " 0 R>>\n";
    w.end_object();
}

void begin_document(ObjectWriter& w, std::size_t pages, std::size_t first_page) {
    w.output.append(kHeader, sizeof kHeader - 1);
    w.begin_object(1);
    w.output += "<</Type/Catalog/Pages 2 0 R>>\n";
    w.end_object();
    w.begin_object(2);
    w.output += "<</Type/Pages/Count ";
    w.output += std::to_string(pages);
    w.output += "/Kids[";
    for (std::size_t k = 0; k < pages; ++k) {
        // Page objects are expected at first_page, first_page + 2 and so on, matching the
        // numbering each renderer writes.
        w.output += std::to_string(first_page + 2 * k);
        w.output += " 0 R ";
    }
    w.output += "]>>\n";
    w.end_object();
}

std::string render_courier(const Lines& lines, const Layout& layout) {
    const auto pages = paginate(lines, layout);
    // The table holds objects 0 to 3 plus two per page, with page objects at 4 + 2k and content
    // streams at 5 + 2k.
    ObjectWriter w(2 * pages.size() + 4);
    begin_document(w, pages.size(), 4);
    w.begin_object(3);
    w.output += "<</Type/Font/Subtype/Type1/BaseFont/Courier>>\n";
    w.end_object();
    const std::string prologue = content_prologue(layout);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        std::string stream = prologue;
        for (const auto& line : pages[k]) {
            stream += '(';
            stream += escape_text(line);
            stream += ") Tj T*\n";
        }
        stream += "ET";
        w.stream_object(5 + 2 * k, stream);
        page_object(w, 4 + 2 * k, 5 + 2 * k, layout);
    }
    w.finish();
    return std::move(w.output);
}

std::uint64_t courier_unshown(const Lines& lines) {
    std::uint64_t count = 0;
    for (const auto& line : lines) {
        for (const std::uint32_t cp : decode_utf8(line)) {
            if (cp != '\t' && (cp < 0x20 || cp > 0x7E)) ++count;
        }
    }
    return count;
}

std::string render(const Lines& lines, const Layout& layout, const FontFinder& find, RenderSummary* summary) {
    RenderSummary local;
    RenderSummary& out = summary != nullptr ? *summary : local;
    // Resets the caller's summary so that no field from an earlier call remains.
    out = RenderSummary{};
    // The finder runs only for non-ASCII text. When it yields no font, the Courier form and its
    // '?' count are used.
    if (has_non_ascii(lines) && find) {
        if (auto font = find()) {
            out.embedded = true;
            return render_embedded(lines, layout, *font, &out.unshown);
        }
    }
    out.unshown = courier_unshown(lines);
    return render_courier(lines, layout);
}

std::string render(const Lines& lines, const Layout& layout, RenderSummary* summary) {
    return render(lines, layout, find_font, summary);
}

std::optional<RenderSummary> write_file(const std::string& path, const Lines& lines, const Layout& layout) {
    RenderSummary summary;
    const std::string bytes = render(lines, layout, &summary);
    // A failed write discards the summary.
    if (!vesko::fs::write_atomic(path, bytes)) return std::nullopt;
    return summary;
}

std::int64_t count_pages(std::string_view data) {
    // A buffer without the header counts zero pages.
    if (data.size() < 5 || data.substr(0, 5) != "%PDF-") return 0;
    std::int64_t pages = 0;
    std::size_t offset = 0;
    StreamStart stream = next_stream(data, offset);
    while (offset + 5 <= data.size()) {
        const std::size_t at = data.find("/Type", offset);
        if (at == std::string_view::npos) break;
        // A stream's bytes are page text or a font program, not objects: a
        // document whose text quotes "/Type /Page" has the pages of its page
        // objects only.
        if (stream.keyword < at) {
            // A stream is skipped only when its keyword comes before the next /Type; scanning then
            // resumes past its end.
            offset = stream_end(data, stream.body);
            stream = next_stream(data, offset);
            continue;
        }
        offset = at + 5;
        while (offset < data.size() && is_pdf_space(data[offset])) ++offset;
        if (offset < data.size() && data[offset] == '/') ++offset;
        // Example: "/Type /Page" counts, while "/Type/Pages" does not because 's' follows. "Page"
        // at the very end of the data also counts.
        if (data.substr(offset, 4) == "Page" && (offset + 4 >= data.size() || data[offset + 4] != 's')) ++pages;
    }
    return pages;
}

}  // namespace vesko::pdf
