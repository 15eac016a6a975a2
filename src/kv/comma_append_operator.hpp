// The store's merge operator: merging an operand into a value appends a comma
// and the operand ("a" + "x" -> "a,x"); into an absent or empty value it gives
// the operand alone. No Store operation merges; the operator only defines how
// merges written into a database by anyone are combined. One instance serves
// the process.
#pragma once

#include <memory>

#include <rocksdb/merge_operator.h>

namespace vesko::kv {

class CommaAppendOperator : public rocksdb::AssociativeMergeOperator {
public:
    bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
               const rocksdb::Slice& value, std::string* new_value,
               rocksdb::Logger* logger) const override;
    const char* Name() const override { return "zr.kv.CommaAppend"; }
};

// The process-wide instance, made on first use.
const std::shared_ptr<CommaAppendOperator>& comma_append_operator();

}  // namespace vesko::kv
