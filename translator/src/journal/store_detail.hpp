#pragma once
// What the journal store's sources share: its RocksDB options, the read options every read uses,
// and how a RocksDB status becomes a StoreError. Not for use outside journal_store*.cpp.

#include <rocksdb/options.h>

#include <filesystem>
#include <string>

#include "journal/journal_store.hpp"

namespace rocksdb {
class Status;
}

namespace tarnwell::journal::detail {

std::string shown(const std::filesystem::path& path);
StoreError store_error(const rocksdb::Status& status, const std::filesystem::path& path);
// `lz4`: the files written compress with LZ4 instead of zstd (reading needs neither).
rocksdb::ColumnFamilyOptions event_options(bool lz4 = false);
rocksdb::DBOptions db_options();

// Every read checks each block against its checksum before decompressing it (RocksDB's default,
// spelled out: a damaged block decompressed unchecked gave altered events, and once an assertion
// in zstd's decompression that ended the process).
inline rocksdb::ReadOptions checked_read() {
  rocksdb::ReadOptions options;
  options.verify_checksums = true;
  return options;
}

}  // namespace tarnwell::journal::detail
