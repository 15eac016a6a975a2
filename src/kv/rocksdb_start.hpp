// RocksDB's static constructors, run at the first use instead of at the
// program's start.
//
// The program links a copy of RocksDB's archive whose constructors the
// start-up does not run (src/kv/CMakeLists.txt): they fill RocksDB's option
// tables and name maps, which only a command that opens a store needs. Every
// entry into RocksDB in this library calls start_rocksdb() first. Where the
// plain archive is linked (the tests), the start-up has run them already and
// this does nothing.
#pragma once

namespace vesko::kv {

// Runs RocksDB's constructors once per process; later calls, from any
// thread, return at once (after the first one finished).
void start_rocksdb();

}  // namespace vesko::kv
