// The exporter: one read transaction, the tables in catalogue order, each
// row one JSON array written straight to a temporary file.
#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/src/output_path.hpp"
#include "engine/src/replacement_file.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/text/base64.hpp"
#include "engine/src/transfer/catalogue.hpp"
#include "engine/src/transfer/transfer.hpp"

namespace tarnu {
namespace {

// Rows written between two calls of the progress callback.
constexpr std::uint64_t kProgressRows = 4096;

// The message uses the captured error number, for example "cannot write out.json: No space left on
// device".
TarnuError write_error(const std::string& path, int error_number) {
  return TarnuError::serialization("cannot write " + path + ": " + std::strerror(error_number));
}

// This is given to ReplacementFile::create as the factory for its errors.
TarnuError file_error(std::string message) { return TarnuError::serialization(std::move(message)); }

// The stream the export is written to, over the replacement file; closed
// when it goes away.
struct OutputStream {
  // On early returns the destructor closes the file without checking; close() is the checked path
  // taken after a successful write.
  FILE* file = nullptr;
  ~OutputStream() {
    if (file != nullptr) std::fclose(file);
  }
  // Flushes and closes the stream: the error number of the first failure, or
  // 0.
  int close() {
    // The exchange sets file to null so the destructor does not close the stream a second time.
    // The caller runs this only after fopen succeeded.
    FILE* closing = std::exchange(file, nullptr);
    int error_number = 0;
    // ferror can report an earlier error while errno is 0, so EIO stands in to make sure a failure
    // never comes back as 0. fclose still runs after a failed flush.
    if (std::fflush(closing) != 0 || std::ferror(closing) != 0) error_number = errno == 0 ? EIO : errno;
    if (std::fclose(closing) != 0 && error_number == 0) error_number = errno == 0 ? EIO : errno;
    return error_number;
  }
};

using JsonWriter = rapidjson::Writer<rapidjson::FileWriteStream>;

// Writes the shortest text that reads back as exactly `value`.
void write_number(JsonWriter& writer, double value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 32
  // bytes are enough.
  char text[32];
  // to_chars without a format or precision gives the shortest text that reads back as the same
  // double, so 3.0 becomes "3" and 0.1 becomes "0.1".
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  // RawValue copies the text as it is and marks it as a number, so the writer does not format it
  // again.
  writer.RawValue(text, static_cast<std::size_t>(written.ptr - text), rapidjson::kNumberType);
}

// Ends a line: the writer takes each line as a document of its own.
void end_line(JsonWriter& writer, rapidjson::FileWriteStream& stream) {
  // The line feed bypasses the writer and goes straight into the stream. Reset then lets the
  // writer start a new root value, since a rapidjson Writer accepts only one root per reset.
  stream.Put('\n');
  writer.Reset(stream);
}

// The storage class that SQLite actually holds, used in the refusal message at the end of
// write_value.
std::string_view stored_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "an INTEGER";
    case ColumnType::kReal:
      return "a REAL";
    case ColumnType::kText:
      return "a TEXT";
    case ColumnType::kBlob:
      return "a BLOB";
    case ColumnType::kNull:
      return "NULL";
  }
  return "a value";
}

// Writes value `index` of `row` in its column's form, or says why the
// format cannot carry it.
Status write_value(JsonWriter& writer, const Row& row, int index, const TableSpec& table, std::uint64_t row_number) {
  // The SELECT lists columns in table.columns order, so row index i is schema column i.
  const ColumnSpec& column = table.columns[static_cast<std::size_t>(index)];
  const ColumnType stored = row.type(index);
  // The message names the table, the 1-based row in key order and the column, for example "cannot
  // export table links, row 3 in key order: column source_id holds NULL".
  const auto refuse = [&](std::string_view what) {
    return std::unexpected(TarnuError::invalid_input("cannot export table " + table.name + ", row " +
                                                     std::to_string(row_number) + " in key order: column " +
                                                     column.name + " holds " + std::string(what)));
  };
  // NULL is checked before the JSON type, so a nullable column writes null whatever its type.
  if (stored == ColumnType::kNull) {
    if (!column.nullable) return refuse("NULL");
    writer.Null();
    return ok();
  }
  switch (column.type) {
    case JsonType::kInteger: {
      // SQLite lets a declared INTEGER column hold, for example, TEXT. The break leads to the
      // refusal after the switch.
      if (stored != ColumnType::kInteger) break;
      TARNU_ASSIGN_OR_RETURN(const std::int64_t value, row.get<std::int64_t>(index));
      writer.Int64(value);
      return ok();
    }
    case JsonType::kNumber: {
      // An INTEGER value in a REAL column is accepted and written as a double, so 3 comes out as
      // "3".
      if (stored != ColumnType::kInteger && stored != ColumnType::kReal) break;
      TARNU_ASSIGN_OR_RETURN(const double value, row.get<double>(index));
      // NaN and the infinities have no JSON form.
      if (!std::isfinite(value)) return refuse("a number that is not finite");
      write_number(writer, value);
      return ok();
    }
    case JsonType::kString: {
      if (stored != ColumnType::kText) break;
      TARNU_ASSIGN_OR_RETURN(const std::string_view text, row.get<std::string_view>(index));
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return ok();
    }
    case JsonType::kBase64: {
      if (stored != ColumnType::kBlob) break;
      TARNU_ASSIGN_OR_RETURN(const BlobView bytes, row.get<BlobView>(index));
      const std::string text = encode_base64(bytes);
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return ok();
    }
  }
  // For example: "column seq holds a TEXT value where an integer belongs".
  return refuse(std::string(stored_type_name(stored)) + " value where " + std::string(json_type_name(column.type)) +
                " belongs");
}

// Used for both the SELECT list and the ORDER BY. An empty list gives "".
std::string join_columns(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += quote_identifier(name);
  }
  return joined;
}

// The state of one export. It refers to objects that write_memory and export_memory own. rows
// counts data rows across all tables, and lines counts every line, including the header, table and
// end lines; lines is the value returned.
struct Export {
  Connection& db;
  JsonWriter& writer;
  rapidjson::FileWriteStream& stream;
  const TransferProgress& progress;
  std::uint64_t total_rows = 0;
  std::uint64_t rows = 0;
  std::uint64_t lines = 0;

  // An empty callback makes reporting a no-op. The callback's error aborts the export through the
  // caller's TARNU_TRY.
  Status report() { return progress ? progress(rows, total_rows) : ok(); }

  // The importer requires exactly these three keys and rejects any other.
  Status write_header() {
    writer.StartObject();
    writer.Key("format");
    writer.String(kExportFormatName.data(), static_cast<rapidjson::SizeType>(kExportFormatName.size()));
    writer.Key("version");
    writer.Int64(kExportFormatVersion);
    writer.Key("schema_version");
    writer.Int64(kSchemaVersion);
    writer.EndObject();
    end_line(writer, stream);
    ++lines;
    return ok();
  }

  // Writes the table line with the announced row count, then one array per row, with values in the
  // order of the "columns" list.
  Status write_table(const TableSpec& table, std::uint64_t count) {
    writer.StartObject();
    writer.Key("table");
    writer.String(table.name.data(), static_cast<rapidjson::SizeType>(table.name.size()));
    writer.Key("columns");
    writer.StartArray();
    std::vector<std::string> names;
    for (const ColumnSpec& column : table.columns) {
      writer.String(column.name.data(), static_cast<rapidjson::SizeType>(column.name.size()));
      names.push_back(column.name);
    }
    writer.EndArray();
    writer.Key("rows");
    writer.Uint64(count);
    writer.EndObject();
    end_line(writer, stream);
    ++lines;

    // The filter is the same live_rows_condition that write_memory counted with, so the rows match
    // the announced count. Ordering by the key gives rows in key order, which the row numbers in
    // refusal messages refer to.
    TARNU_ASSIGN_OR_RETURN(Statement select,
                           db.prepare_uncached("SELECT " + join_columns(names) + " FROM " +
                                               quote_identifier(table.name) + live_rows_condition(table.name) +
                                               " ORDER BY " + join_columns(table.key)));
    const int column_count = static_cast<int>(table.columns.size());
    std::uint64_t written = 0;
    for (;;) {
      TARNU_ASSIGN_OR_RETURN(const bool has_row, select.step());
      if (!has_row) break;
      const Row row = select.row();
      writer.StartArray();
      // The row number passed on is 1-based: written + 1.
      for (int i = 0; i < column_count; ++i) TARNU_TRY(write_value(writer, row, i, table, written + 1));
      writer.EndArray();
      end_line(writer, stream);
      ++written;
      ++rows;
      ++lines;
      // rows runs across tables, so progress is reported every 4096 rows of the whole file, not of
      // each table.
      if (rows % kProgressRows == 0) TARNU_TRY(report());
    }
    // The count was read in the same snapshot: a difference is a fault of
    // the snapshot, and the file would contradict itself.
    if (written != count) {
      return std::unexpected(TarnuError::database("", "table " + table.name + " changed during the export"));
    }
    return ok();
  }

  Status write_end() {
    writer.StartObject();
    writer.Key("end");
    writer.Bool(true);
    writer.Key("rows");
    writer.Uint64(rows);
    writer.EndObject();
    end_line(writer, stream);
    ++lines;
    return ok();
  }
};

// Two passes. First every table is described and counted, so total_rows is known before the first
// progress call and a schema error comes before any line is written. Then the lines are written.
// This must run inside the read transaction so that the counts and the rows come from one
// snapshot.
Result<std::uint64_t> write_memory(Connection& db, JsonWriter& writer, rapidjson::FileWriteStream& stream,
                                   const TransferProgress& progress) {
  std::vector<TableSpec> tables;
  std::vector<std::uint64_t> counts;
  Export out{db, writer, stream, progress};
  for (const std::string_view name : kExportedTables) {
    TARNU_ASSIGN_OR_RETURN(TableSpec table, describe_table(db, name));
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t count,
                           db.query_count("SELECT count(*) FROM " + quote_identifier(table.name) +
                                          live_rows_condition(table.name)));
    out.total_rows += count;
    tables.push_back(std::move(table));
    counts.push_back(count);
  }
  TARNU_TRY(out.write_header());
  // The first report is (0, total_rows).
  TARNU_TRY(out.report());
  for (std::size_t i = 0; i < tables.size(); ++i) TARNU_TRY(out.write_table(tables[i], counts[i]));
  TARNU_TRY(out.write_end());
  // This skips the final report when the loop has just reported the same count. With no rows at
  // all, 0 % 4096 is 0, so the (0, total) report made after the header stands alone.
  if (out.rows % kProgressRows != 0) TARNU_TRY(out.report());
  return out.lines;
}

}  // namespace

// The steps are: check the path, create the replacement file, write inside a read transaction,
// flush, close with a check, and only then move_to the target path. Any earlier error returns
// before that move.
Result<std::uint64_t> export_memory(Connection& db, const std::string& path, const TransferProgress& progress) {
  TARNU_TRY(check_output_path(db.filename(), path, "export"));
  TARNU_ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(path, "export", file_error));
  // The data goes to the replacement file's own path, not to `path`.
  OutputStream output{std::fopen(file.path().c_str(), "wb")};
  if (output.file == nullptr) return std::unexpected(write_error(path, errno));
  // A 64 KiB buffer for the stream. It is declared before stream and writer, so it outlives both.
  std::vector<char> buffer(1 << 16);
  rapidjson::FileWriteStream stream(output.file, buffer.data(), buffer.size());
  JsonWriter writer(stream);
  // The lambda writes with the transaction's connection, using the writer and stream declared
  // above.
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t lines, read_transaction(db, [&](Connection& conn) {
                           return write_memory(conn, writer, stream, progress);
                         }));
  // This pushes the bytes still in the buffer into the FILE. Without it the tail of the export
  // would be lost at close.
  stream.Flush();
  // A write error such as a full disk may surface only at this point.
  if (const int error_number = output.close(); error_number != 0) {
    return std::unexpected(write_error(path, error_number));
  }
  TARNU_TRY(file.move_to(path));
  return lines;
}

}  // namespace tarnu
