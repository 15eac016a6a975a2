// The key-value sink: one record entry plus the time index always, the
// target index only with a binary digest, nothing for a record without id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kv/store.hpp"
#include "temp_dir.hpp"
#include "trajectory/kv_sink.hpp"

namespace tj = vesko::trajectory;
namespace vt = vesko::testing;

TEST(RocksDbSink, WritesTheRecordAndItsIndexes) {
    vt::TempDir dir;
    vesko::kv::Store store((dir / "db").string());
    tj::RocksDbSink sink(&store);

    tj::Record plain;
    plain.traj_id = "t1";
    plain.header.timestamp = "2026-01-02T03:04:05Z";
    plain.answer.text = "gr\xc3\xbc\xc3\x9f";
    sink.write(plain);
    tj::Record with_binary = plain;
    with_binary.traj_id = "t2";
    with_binary.task.target.binary_sha256 = "abc";
    sink.write(with_binary);
    tj::Record no_id = plain;
    no_id.traj_id.clear();
    sink.write(no_id);

    const auto records = store.scan("trajectory");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, "t1");
    EXPECT_EQ(nlohmann::json::parse(records[0].second), tj::to_json(plain));
    EXPECT_NE(records[0].second.find("gr\xc3\xbc\xc3\x9f"), std::string::npos) << "UTF-8 kept unescaped";
    const auto times = store.scan("trajectory_time");
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], (std::pair<std::string, std::string>{"2026-01-02T03:04:05Z/t1", "t1"}));
    const auto bins = store.scan("trajectory_bin");
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0], (std::pair<std::string, std::string>{"abc/t2", "2026-01-02T03:04:05Z"}));
}
