// Collects the trace records written while the object lives ("<level> <area>
// <message>" each), with the given minimum level switched on, and restores
// the tracer afterwards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/trace.hpp"

namespace vesko::testing {

class TraceCapture {
public:
    explicit TraceCapture(int level) : saved_(trace::min_level.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            records().clear();
        }
        trace::set_trace_hook(&TraceCapture::hook);
        trace::min_level.store(level);
    }
    ~TraceCapture() {
        trace::min_level.store(saved_);
        trace::set_trace_hook(nullptr);
    }
    std::vector<std::string> taken() const {
        std::lock_guard<std::mutex> lock(mutex());
        return records();
    }
    // Records of one area only.
    std::vector<std::string> in_area(std::string_view area) const {
        std::vector<std::string> out;
        const std::string needle = " " + std::string(area) + " ";
        for (const std::string& r : taken()) {
            if (r.find(needle) == 1) out.push_back(r);
        }
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& records() {
        static std::vector<std::string> r;
        return r;
    }
    static void hook(int level, std::string_view area, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex());
        records().push_back(std::to_string(level) + " " + std::string(area) + " " + std::string(message));
    }
    int saved_;
};

}  // namespace vesko::testing
