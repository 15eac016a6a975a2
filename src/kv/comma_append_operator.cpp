/*
 * Combines merge operands for the store by joining them with commas, and hands out one shared
 * operator instance after RocksDB's deferred start-up has run.
 */
#include "kv/comma_append_operator.hpp"

#include "kv/rocksdb_start.hpp"

namespace vesko::kv {

bool CommaAppendOperator::Merge(const rocksdb::Slice& /*key*/, const rocksdb::Slice* existing_value,
                                const rocksdb::Slice& value, std::string* new_value,
                                rocksdb::Logger* /*logger*/) const {
    new_value->clear();
    // An absent or empty existing value yields the operand alone, with no leading comma.
    if (existing_value != nullptr && !existing_value->empty()) {
        new_value->reserve(existing_value->size() + 1 + value.size());
        new_value->assign(existing_value->data(), existing_value->size());
        new_value->push_back(',');
    }
    new_value->append(value.data(), value.size());
    return true;
}

const std::shared_ptr<CommaAppendOperator>& comma_append_operator() {
    start_rocksdb();  // the operator is one of RocksDB's configurable objects
    // Built once, on the first call.
    static const std::shared_ptr<CommaAppendOperator> instance = std::make_shared<CommaAppendOperator>();
    return instance;
}

}  // namespace vesko::kv
