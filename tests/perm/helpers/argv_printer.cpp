// Test helper: appends the argument vector it was started with to the file
// named by ORACLE_OUT, as one record, and exits with ORACLE_STATUS (0 when
// unset). Record: "<count>\n" then "<length>:<bytes>" per argument, argv[0]
// first (the command word as the shell passed it). The record is written
// with one unbuffered write, so records of concurrent processes (pipelines,
// background commands) do not interleave.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* out = std::getenv("ORACLE_OUT");
    const char* status = std::getenv("ORACLE_STATUS");
    const int code = status != nullptr ? std::atoi(status) : 0;
    if (out == nullptr) return 111;
    std::string record = std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        record += std::to_string(std::strlen(argv[i]));
        record += ':';
        record += argv[i];
    }
    std::FILE* file = std::fopen(out, "ab");
    if (file == nullptr) return 112;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const bool ok = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    std::fclose(file);
    return ok ? code : 113;
}
