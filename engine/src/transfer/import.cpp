// The importer: the file read line by line, each line parsed on its own and
// checked against the schema, the rows inserted as they come, all in one
// immediate transaction.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/schema.hpp"
#include "engine/src/text/base64.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/transfer/catalogue.hpp"
#include "engine/src/transfer/transfer.hpp"

namespace tarnu {
namespace {

// Bytes read between two calls of the progress callback.
constexpr std::uint64_t kProgressBytes = 1 << 20;

// Exact doubles (the exporter writes the shortest text of each), and no
// recursion however deeply a hostile line nests its arrays.
constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// Rows of this table go through load_counter instead of a prepared INSERT.
constexpr std::string_view kSequenceTable = "sqlite_sequence";

// The message names the path and the system error text.
TarnuError read_error(const std::string& path, int error_number) {
  return TarnuError::serialization("cannot read " + path + ": " + std::strerror(error_number));
}

// The file, one line at a time, into a buffer that grows to the longest
// line and no further.
class LineReader {
 public:
  // The file is checked with fstat after opening. A directory is refused with EISDIR, and the size
  // is kept only for progress. On an early return the destructor closes file_.
  static Result<LineReader> open(const std::string& path) {
    LineReader reader;
    reader.file_ = std::fopen(path.c_str(), "rb");
    if (reader.file_ == nullptr) return std::unexpected(read_error(path, errno));
    struct stat info {};
    if (::fstat(::fileno(reader.file_), &info) != 0) return std::unexpected(read_error(path, errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(read_error(path, EISDIR));
    reader.size_ = static_cast<std::uint64_t>(info.st_size);
    reader.path_ = path;
    return reader;
  }

  // Ownership of file_ and buffer_ passes to the new object and the source is left null, so the
  // source frees nothing. bytes_read_ and number_ start at zero, which they are in a reader fresh
  // from open.
  LineReader(LineReader&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)),
        buffer_(std::exchange(other.buffer_, nullptr)),
        capacity_(other.capacity_),
        size_(other.size_),
        path_(std::move(other.path_)) {}
  LineReader& operator=(LineReader&&) = delete;
  // getline allocates and grows buffer_ with malloc and realloc, so it is freed with free.
  ~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }

  // The next line without its line feed, or absent at the end of the file.
  Result<std::optional<std::string_view>> next() {
    // getline returns -1 both at the end of the file and on error. errno is cleared first, and
    // ferror tells the two cases apart.
    errno = 0;
    // getline grows buffer_ and capacity_ to fit the line. The returned view points into buffer_
    // and is valid only until the next call.
    const ssize_t length = ::getline(&buffer_, &capacity_, file_);
    if (length < 0) {
      if (std::ferror(file_) != 0) return std::unexpected(read_error(path_, errno != 0 ? errno : EIO));
      return std::optional<std::string_view>();
    }
    // The count includes the line feed, so bytes_read_ follows the file offset.
    bytes_read_ += static_cast<std::uint64_t>(length);
    ++number_;
    std::string_view line(buffer_, static_cast<std::size_t>(length));
    // Only the line feed is removed; a carriage return before it stays and JSON reads it as white
    // space. A last line without a line feed comes back whole.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::optional<std::string_view>(line);
  }

  std::uint64_t number() const { return number_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Taking the larger value keeps the progress position from passing the total if the file grew
  // after fstat.
  std::uint64_t size() const { return std::max(size_, bytes_read_); }

 private:
  LineReader() = default;
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t number_ = 0;
  std::string path_;
};

// Wraps text in quotes without escaping it, for error messages only.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The checks run in this order. 2^63 passes IsUint64 but not IsInt64, so it reads "an integer out
// of range", while 1.5 and 1e3 reach the last case.
std::string describe(const rapidjson::Value& value) {
  if (value.IsNull()) return "null";
  if (value.IsBool()) return "a boolean";
  if (value.IsObject()) return "an object";
  if (value.IsArray()) return "an array";
  if (value.IsString()) return "a string";
  if (value.IsInt64()) return "an integer";
  if (value.IsUint64()) return "an integer out of range";
  return "a number with a fraction or exponent";
}

// The index in kExportedTables, for example "categories" gives 2. It is used for the table order
// check and to tell whether a referenced table has already been loaded.
std::optional<std::size_t> table_position(std::string_view name) {
  const auto found = std::ranges::find(kExportedTables, name);
  if (found == kExportedTables.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kExportedTables.begin());
}

// The members of an object line, each key allowed and none repeated.
Status check_keys(const rapidjson::Value& object, std::initializer_list<std::string_view> keys, std::string_view what) {
  // seen holds views into the parsed line, valid while it lives. Errors are checked in this order:
  // unknown key, repeated key, missing key. rapidjson keeps duplicate members, so
  // {"end":true,"end":true,"rows":0} is refused as a repeated "end".
  std::vector<std::string_view> seen;
  for (const auto& member : object.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    if (std::ranges::find(keys, key) == keys.end()) {
      return std::unexpected(TarnuError::invalid_input("unknown key " + quoted(key) + " in the " + std::string(what)));
    }
    if (std::ranges::find(seen, key) != seen.end()) {
      return std::unexpected(TarnuError::invalid_input("repeated key " + quoted(key) + " in the " + std::string(what)));
    }
    seen.push_back(key);
  }
  for (const std::string_view key : keys) {
    if (std::ranges::find(seen, key) == seen.end()) {
      return std::unexpected(TarnuError::invalid_input("the " + std::string(what) + " lacks the key " + quoted(key)));
    }
  }
  return ok();
}

// A reference to a row of `target` that must exist by the end of the file.
struct Reference {
  std::string what;  // for the message, e.g. "column category_id of semantic_nodes"
  // A view either into kExportedTables or to the table name that node_table returned.
  std::string_view target;
  std::string target_column;
  std::int64_t id = 0;
  // The line of the referring row, so a reference checked at the end still reports where it came
  // from.
  std::uint64_t line = 0;
};

// A foreign key or a node reference of the table being loaded, by the
// positions of its values in the file's rows.
struct ReferenceColumn {
  std::string what;
  // Set only for node references: the target table then depends on each row's kind text.
  std::optional<std::size_t> kind;  // node references only: the kind text's position
  std::size_t id = 0;
  std::string_view target;          // foreign keys only
  std::string target_column;        // foreign keys only
};

// The table whose rows are being read.
struct Loading {
  TableSpec spec;
  std::size_t position = 0;                  // in kExportedTables
  std::vector<const ColumnSpec*> columns;    // in the file's order
  // Absent for sqlite_sequence, whose rows go through load_counter.
  std::optional<Statement> insert;
  std::vector<ReferenceColumn> references;
  // Taken from the table line's "rows". loaded counts the rows read so far; finish_table and
  // read_row compare the two.
  std::uint64_t announced = 0;
  std::uint64_t loaded = 0;
  std::uint64_t line = 0;  // of the table line
};

class Import {
 public:
  Import(Connection& db, LineReader& reader, const TransferProgress& progress)
      : db_(db), reader_(reader), progress_(progress) {}

  // Runs in this order: check that the memory is empty, defer foreign keys, read and handle each
  // line, require the end line, check the forward references, then make a final progress report.
  // Returns the number of lines read.
  Result<std::uint64_t> run() {
    TARNU_TRY(check_empty());
    // Categories and semantic nodes refer to each other both ways, and a node
    // to the newer node that supersedes it: the schema's foreign keys are
    // checked at the commit, and before it, with the line, by this importer.
    TARNU_TRY(db_.execute_batch("PRAGMA defer_foreign_keys = ON; DELETE FROM sqlite_sequence;"));
    std::uint64_t reported = 0;
    for (;;) {
      TARNU_ASSIGN_OR_RETURN(const std::optional<std::string_view> line, reader_.next());
      if (!line.has_value()) break;
      const Status handled = handle_line(*line);
      if (!handled.has_value()) {
        const TarnuError& error = handled.error();
        if (error.kind() != TarnuError::Kind::kInvalidInput) return std::unexpected(error);
        return std::unexpected(
            TarnuError::invalid_input("line " + std::to_string(reader_.number()) + ": " + error.detail()));
      }
      // Reports every 1 MiB read. reported holds the offset of the last report.
      if (progress_ && reader_.bytes_read() - reported >= kProgressBytes) {
        reported = reader_.bytes_read();
        TARNU_TRY(progress_(reported, reader_.size()));
      }
    }
    if (stage_ != Stage::kEnded) {
      const std::string where = "line " + std::to_string(reader_.number() + 1) + ": ";
      if (stage_ == Stage::kHeader) return std::unexpected(TarnuError::invalid_input(where + "the file is empty"));
      return std::unexpected(
          TarnuError::invalid_input(where + "the file ends without its end line: it was cut short"));
    }
    // The references that pointed forward, each reported at its own line.
    for (const Reference& reference : pending_) {
      TARNU_ASSIGN_OR_RETURN(const bool found, exists(reference.target, reference.target_column, reference.id));
      if (!found) {
        return std::unexpected(TarnuError::invalid_input("line " + std::to_string(reference.line) + ": " +
                                                         missing(reference).detail()));
      }
    }
    if (progress_) TARNU_TRY(progress_(reader_.bytes_read(), reader_.size()));
    // The count includes the header, table and end lines.
    return reader_.number();
  }

 private:
  enum class Stage { kHeader, kBody, kEnded };

  // Only the exported tables are checked. sqlite_sequence is skipped because it is cleared
  // instead.
  Status check_empty() {
    for (const std::string_view table : kExportedTables) {
      if (table == kSequenceTable) continue;
      TARNU_ASSIGN_OR_RETURN(const std::int64_t holds,
                             db_.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table) + ")"));
      if (holds != 0) {
        return std::unexpected(
            TarnuError::invalid_input("import needs an empty memory: table " + std::string(table) + " holds rows"));
      }
    }
    return ok();
  }

  Status handle_line(std::string_view text) {
    // Any line after the end line is refused, even a blank one.
    if (stage_ == Stage::kEnded) return std::unexpected(TarnuError::invalid_input("a line after the end line"));
    // Every text the memory holds is valid UTF-8: a file's bytes must be too.
    if (const std::optional<std::size_t> bad = first_invalid_utf8(text)) {
      return std::unexpected(
          TarnuError::invalid_input("not valid UTF-8 (at byte " + std::to_string(*bad + 1) + ")"));
    }
    // Only a \u escape can decode to text that is not UTF-8 (a lone
    // surrogate) once the bytes are; the strings of other lines need no
    // second look.
    line_has_escapes_ = text.find("\\u") != std::string_view::npos;
    // The document below allocates from pool_, so it is cleared before each parse. Values from the
    // previous line are invalid after this; Loading keeps its names as std::string copies.
    pool_.Clear();
    rapidjson::Document line(&pool_);
    // The view is not NUL-terminated, since it points into getline's buffer with the line feed
    // removed, so the length is passed explicitly.
    line.Parse<kParseFlags>(text.data(), text.size());
    if (line.HasParseError()) {
      return std::unexpected(TarnuError::invalid_input(
          std::string("not a JSON value: ") + rapidjson::GetParseError_En(line.GetParseError()) + " (at byte " +
          std::to_string(line.GetErrorOffset() + 1) + ")"));
    }
    // The first line is read as the header whatever its shape.
    if (stage_ == Stage::kHeader) return read_header(line);
    if (line.IsArray()) return read_row(line);
    // An object holding both "table" and "end" comes here, and check_keys then refuses "end" as an
    // unknown key.
    if (line.IsObject() && line.HasMember("table")) return read_table(line);
    if (line.IsObject() && line.HasMember("end")) return read_end(line);
    return std::unexpected(TarnuError::invalid_input("expected a table line, a row or the end line, found " +
                                                     describe(line)));
  }

  Status read_header(const rapidjson::Value& line) {
    // The format is checked before check_keys, so JSON of some other kind gets "not a tarnu
    // export" rather than an unknown-key message.
    if (!line.IsObject() || !line.HasMember("format") || !line["format"].IsString()) {
      return std::unexpected(TarnuError::invalid_input("not a tarnu export: the first line names no format"));
    }
    const rapidjson::Value& format = line["format"];
    const std::string_view name(format.GetString(), format.GetStringLength());
    if (name != kExportFormatName) return std::unexpected(TarnuError::invalid_input("unknown format " + quoted(name)));
    TARNU_TRY(check_keys(line, {"format", "version", "schema_version"}, "header"));
    const rapidjson::Value& version = line["version"];
    if (!version.IsInt64() || version.GetInt64() != kExportFormatVersion) {
      return std::unexpected(TarnuError::invalid_input(
          "format version " + (version.IsInt64() ? std::to_string(version.GetInt64()) : describe(version)) +
          " is not supported: this build reads version " + std::to_string(kExportFormatVersion)));
    }
    const rapidjson::Value& schema = line["schema_version"];
    // Schema versions from 1 up to kSchemaVersion are accepted; newer ones are refused below.
    if (!schema.IsInt64() || schema.GetInt64() < 1) {
      return std::unexpected(TarnuError::invalid_input("schema_version must be a positive integer"));
    }
    if (schema.GetInt64() > kSchemaVersion) {
      return std::unexpected(TarnuError::invalid_input(
          "the file was written with schema version " + std::to_string(schema.GetInt64()) + ", newer than this build's " +
          std::to_string(kSchemaVersion) + ": import it with a newer tarnu"));
    }
    stage_ = Stage::kBody;
    return ok();
  }

  // With no table loaded yet there is nothing to check. This runs on each table line and on the
  // end line, so a table short of its announced rows is caught when the next line of that kind
  // arrives.
  Status finish_table() {
    if (!loading_.has_value()) return ok();
    if (loading_->loaded != loading_->announced) {
      return std::unexpected(TarnuError::invalid_input(
          "table " + loading_->spec.name + " (line " + std::to_string(loading_->line) + ") announced " +
          std::to_string(loading_->announced) + " rows but holds " + std::to_string(loading_->loaded)));
    }
    loading_.reset();
    return ok();
  }

  Status read_table(const rapidjson::Value& line) {
    // The previous table is finished only after this line's keys pass, and before this table is
    // set up.
    TARNU_TRY(check_keys(line, {"table", "columns", "rows"}, "table line"));
    TARNU_TRY(finish_table());
    const rapidjson::Value& name_value = line["table"];
    if (!name_value.IsString()) {
      return std::unexpected(TarnuError::invalid_input("the table name is " + describe(name_value)));
    }
    const std::string_view name(name_value.GetString(), name_value.GetStringLength());
    const std::optional<std::size_t> position = table_position(name);
    if (!position.has_value()) return std::unexpected(TarnuError::invalid_input("unknown table " + quoted(name)));
    // This forbids both repeats and going backwards, but not skipping ahead. For example, after
    // categories (2) "episodes" (0) is refused and "conflicts" (4) is accepted; the skipped
    // semantic_nodes stays empty.
    if (next_position_ > *position) {
      return std::unexpected(TarnuError::invalid_input(
          "table " + std::string(name) + " is out of place: the tables come once each, in a fixed order"));
    }
    next_position_ = *position + 1;
    const rapidjson::Value& rows = line["rows"];
    // IsUint64 refuses negative, fractional and non-numeric counts.
    if (!rows.IsUint64()) {
      return std::unexpected(TarnuError::invalid_input("the row count of table " + std::string(name) + " is " +
                                                       describe(rows)));
    }

    Loading loading;
    TARNU_ASSIGN_OR_RETURN(loading.spec, describe_table(db_, name));
    loading.position = *position;
    loading.announced = rows.GetUint64();
    loading.line = reader_.number();
    const rapidjson::Value& columns = line["columns"];
    if (!columns.IsArray()) {
      return std::unexpected(TarnuError::invalid_input("the columns of table " + std::string(name) + " are " +
                                                       describe(columns)));
    }
    for (const rapidjson::Value& column : columns.GetArray()) {
      if (!column.IsString()) {
        return std::unexpected(TarnuError::invalid_input("a column name of table " + std::string(name) + " is " +
                                                         describe(column)));
      }
      const std::string_view column_name(column.GetString(), column.GetStringLength());
      const ColumnSpec* spec = find_column(loading.spec, column_name);
      if (spec == nullptr) {
        return std::unexpected(
            TarnuError::invalid_input("table " + std::string(name) + " has no column " + quoted(column_name)));
      }
      // Each file column maps to one ColumnSpec, so comparing pointers finds a name given twice.
      if (std::ranges::find(loading.columns, spec) != loading.columns.end()) {
        return std::unexpected(
            TarnuError::invalid_input("column " + spec->name + " of table " + std::string(name) + " is named twice"));
      }
      loading.columns.push_back(spec);
    }
    // File columns may come in any order. A column with a default may be left out, and the schema
    // then fills it.
    for (const ColumnSpec& spec : loading.spec.columns) {
      if (!spec.has_default && std::ranges::find(loading.columns, &spec) == loading.columns.end()) {
        return std::unexpected(TarnuError::invalid_input("table " + std::string(name) + " lacks column " + spec.name +
                                                         ", which has no default"));
      }
    }
    TARNU_TRY(find_references(loading));
    // sqlite_sequence gets no INSERT, because load_counter writes its rows.
    if (name != kSequenceTable) {
      std::string sql = "INSERT INTO " + quote_identifier(loading.spec.name) + " (";
      std::string values;
      for (std::size_t i = 0; i < loading.columns.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + quote_identifier(loading.columns[i]->name);
        // Parameters ?1 to ?n follow the file's column order, so line[i] is bound to i + 1.
        values += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
      }
      sql += ") VALUES (" + values + ")";
      TARNU_ASSIGN_OR_RETURN(Statement insert, db_.prepare_uncached(sql));
      loading.insert.emplace(std::move(insert));
    }
    loading_.emplace(std::move(loading));
    return ok();
  }

  // The position in the file's rows of `column`, if the file carries it.
  static std::optional<std::size_t> position_of(const Loading& loading, std::string_view column) {
    for (std::size_t i = 0; i < loading.columns.size(); ++i) {
      if (loading.columns[i]->name == column) return i;
    }
    return std::nullopt;
  }

  // Keeps only the foreign keys whose column the file carries and whose target is an exported
  // table; any others are left to SQLite's deferred check at commit. A node reference needs both
  // its kind and id columns, and always targets the "id" column of the table its kind names.
  Status find_references(Loading& loading) {
    TARNU_ASSIGN_OR_RETURN(const std::vector<ForeignKey> keys, foreign_keys(db_, loading.spec.name));
    for (const ForeignKey& key : keys) {
      const std::optional<std::size_t> at = position_of(loading, key.column);
      const std::optional<std::size_t> target = table_position(key.target);
      if (!at.has_value() || !target.has_value()) continue;
      loading.references.push_back(
          {"column " + key.column, {}, *at, kExportedTables[*target], key.target_column});
    }
    for (const NodeReference& reference : kNodeReferences) {
      if (reference.table != loading.spec.name) continue;
      const std::optional<std::size_t> kind = position_of(loading, reference.kind_column);
      const std::optional<std::size_t> id = position_of(loading, reference.id_column);
      if (!kind.has_value() || !id.has_value()) continue;
      loading.references.push_back({"columns " + std::string(reference.kind_column) + ", " +
                                        std::string(reference.id_column),
                                    kind, *id, {}, "id"});
    }
    return ok();
  }

  Status bind_value(Statement& insert, std::size_t index, const rapidjson::Value& value, const ColumnSpec& column) {
    const int parameter = static_cast<int>(index + 1);
    const auto refuse = [&](std::string_view found) {
      return std::unexpected(TarnuError::invalid_input("column " + column.name + " of table " +
                                                       loading_->spec.name + ": expected " +
                                                       std::string(json_type_name(column.type)) +
                                                       (column.nullable ? " or null" : "") + ", found " +
                                                       std::string(found)));
    };
    if (value.IsNull()) {
      if (!column.nullable) return refuse("null");
      return insert.bind(parameter, nullptr);
    }
    switch (column.type) {
      case JsonType::kInteger:
        if (!value.IsInt64()) return refuse(describe(value));
        // In a counted table, the key value must be at least 1 and at most kMaxImportedId.
        if (loading_->spec.counted && column.name == loading_->spec.key.front()) {
          TARNU_TRY(check_id(loading_->spec.name, value.GetInt64(), 1));
        }
        return insert.bind(parameter, value.GetInt64());
      case JsonType::kNumber:
        // IsNumber also accepts integers, which GetDouble converts, so 3 is bound as 3.0.
        if (!value.IsNumber()) return refuse(describe(value));
        return insert.bind(parameter, value.GetDouble());
      case JsonType::kString: {
        if (!value.IsString()) return refuse(describe(value));
        const std::string_view text(value.GetString(), value.GetStringLength());
        // The line was valid UTF-8; an escape (a lone "\udc00") may still
        // decode to a surrogate, which no text of the memory holds.
        if (line_has_escapes_ && first_invalid_utf8(text).has_value()) {
          return refuse("a string that is not valid UTF-8 (a lone surrogate)");
        }
        return insert.bind(parameter, text);
      }
      case JsonType::kBase64: {
        if (!value.IsString()) return refuse(describe(value));
        const std::optional<Blob> bytes = decode_base64(std::string_view(value.GetString(), value.GetStringLength()));
        // decode_base64 returns nullopt for text that is not padded base64.
        if (!bytes.has_value()) return refuse("a string that is not padded base64");
        return insert.bind(parameter, BlobView(*bytes));
      }
    }
    return ok();
  }

  // An id (or, from 0, a counter) of a counted table: within what the
  // indexes can number, with room left to grow.
  static Status check_id(std::string_view table, std::int64_t id, std::int64_t lowest) {
    // The allowed range is lowest to kMaxImportedId. A counter of 0 passes with a lowest of 0,
    // while an id of 0 fails with a lowest of 1.
    if (id >= lowest && id <= kMaxImportedId) return ok();
    const bool counter = lowest == 0;
    return std::unexpected(TarnuError::invalid_input(
        std::string(counter ? "the counter of table " : "the id of a row of table ") + std::string(table) + ", " +
        std::to_string(id) + ", is outside " + std::to_string(lowest) + " to " + std::to_string(kMaxImportedId)));
  }

  Status read_row(const rapidjson::Value& line) {
    if (!loading_.has_value()) return std::unexpected(TarnuError::invalid_input("a row before any table line"));
    Loading& loading = *loading_;
    // An extra row is refused before any of its values are read.
    if (loading.loaded == loading.announced) {
      return std::unexpected(TarnuError::invalid_input("a row beyond the " + std::to_string(loading.announced) +
                                                       " that table " + loading.spec.name + " announced"));
    }
    // Every file column needs a value, including those that have defaults.
    if (line.Size() != loading.columns.size()) {
      return std::unexpected(TarnuError::invalid_input(std::to_string(line.Size()) + " values for the " +
                                                       std::to_string(loading.columns.size()) + " columns of table " +
                                                       loading.spec.name));
    }
    if (loading.spec.name == kSequenceTable) {
      TARNU_TRY(load_counter(line));
    } else {
      Statement& insert = *loading.insert;
      // Reset before binding. Every parameter is bound again for each row, so no value from the
      // previous row is left behind.
      insert.reset();
      for (std::size_t i = 0; i < loading.columns.size(); ++i) {
        TARNU_TRY(bind_value(insert, i, line[static_cast<rapidjson::SizeType>(i)], *loading.columns[i]));
      }
      const Result<int> inserted = insert.run();
      if (!inserted.has_value()) {
        // A row the schema's constraints refuse is the file's fault; any
        // other failure is the database's own.
        if (inserted.error().detail().find("constraint failed") == std::string::npos) {
          return std::unexpected(inserted.error());
        }
        return std::unexpected(TarnuError::invalid_input(loading.spec.name + ": " + inserted.error().detail()));
      }
      // References are checked after the insert, so a row that refers to itself is already found.
      TARNU_TRY(check_references(line));
    }
    ++loading.loaded;
    ++rows_;
    return ok();
  }

  Result<bool> exists(std::string_view table, std::string_view column, std::int64_t id) {
    TARNU_ASSIGN_OR_RETURN(
        const std::int64_t found,
        db_.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table) + " WHERE " +
                                          quote_identifier(column) + " = ?1)",
                                      id));
    return found != 0;
  }

  // For example: "column category_id of table semantic_nodes names categories 9, which the file
  // does not hold".
  TarnuError missing(const Reference& reference) const {
    return TarnuError::invalid_input(reference.what + " names " + std::string(reference.target) + " " +
                                     std::to_string(reference.id) + ", which the file does not hold");
  }

  // Checks that each row the inserted row refers to exists. A row of a
  // table the file has not reached yet (or a later row of the same table)
  // may still come: such a reference is checked at the end.
  Status check_references(const rapidjson::Value& line) {
    const Loading& loading = *loading_;
    for (const ReferenceColumn& column : loading.references) {
      const rapidjson::Value& id = line[static_cast<rapidjson::SizeType>(column.id)];
      // bind_value has already checked the type, so a value that is not an integer here is null.
      if (!id.IsInt64()) continue;  // NULL: no reference
      Reference reference{column.what + " of table " + loading.spec.name, column.target, column.target_column,
                          id.GetInt64(), reader_.number()};
      if (column.kind.has_value()) {
        const rapidjson::Value& kind = line[static_cast<rapidjson::SizeType>(*column.kind)];
        const std::string_view kind_text(kind.GetString(), kind.GetStringLength());
        const std::optional<std::string_view> target = node_table(kind_text);
        if (!target.has_value()) {
          return std::unexpected(TarnuError::invalid_input(reference.what + ": unknown node type " + quoted(kind_text)));
        }
        reference.target = *target;
      }
      TARNU_ASSIGN_OR_RETURN(const bool found, exists(reference.target, reference.target_column, reference.id));
      if (found) continue;
      const std::optional<std::size_t> target_position = table_position(reference.target);
      // A table earlier in file order is complete, so a missing row there is an immediate error. A
      // target in this table or a later one, or outside kExportedTables, is deferred to the end of
      // run.
      if (target_position.has_value() && *target_position < loading.position) {
        return std::unexpected(missing(reference));
      }
      pending_.push_back(std::move(reference));
    }
    return ok();
  }

  // A row of sqlite_sequence: the counter of an AUTOINCREMENT table, which
  // never falls below the largest id it has handed out.
  Status load_counter(const rapidjson::Value& line) {
    // Types come from the spec (name is a string, seq an integer). read_table required both
    // columns, since neither has a default, and refused any name given twice, so both values are
    // set after the loop.
    std::optional<std::string_view> name;
    std::optional<std::int64_t> counter;
    for (std::size_t i = 0; i < loading_->columns.size(); ++i) {
      const rapidjson::Value& value = line[static_cast<rapidjson::SizeType>(i)];
      const ColumnSpec& column = *loading_->columns[i];
      if (column.type == JsonType::kString && value.IsString()) {
        name = std::string_view(value.GetString(), value.GetStringLength());
      } else if (column.type == JsonType::kInteger && value.IsInt64()) {
        counter = value.GetInt64();
      } else {
        return std::unexpected(TarnuError::invalid_input("column " + column.name + " of table sqlite_sequence: expected " +
                                                         std::string(json_type_name(column.type)) + ", found " +
                                                         describe(value)));
      }
    }
    // A counter for sqlite_sequence itself is also refused.
    const std::optional<std::size_t> position = table_position(*name);
    if (!position.has_value() || *name == kSequenceTable) {
      return std::unexpected(TarnuError::invalid_input("sqlite_sequence names " + quoted(*name) +
                                                       ", which is no table of the memory"));
    }
    // counters_ holds the table positions already named, so a second row for the same table is
    // refused.
    if (std::ranges::find(counters_, *position) != counters_.end()) {
      return std::unexpected(TarnuError::invalid_input("sqlite_sequence names " + quoted(*name) + " twice"));
    }
    counters_.push_back(*position);
    TARNU_TRY(check_id(*name, *counter, 0));
    const std::string table = quote_identifier(*name);
    TARNU_ASSIGN_OR_RETURN(const std::int64_t largest,
                           db_.query_value<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM " + table));
    // For example, a counter of 5 with a largest id of 8 is refused, while a counter of 10 is
    // accepted and the next id handed out is 11.
    if (*counter < largest) {
      return std::unexpected(TarnuError::invalid_input("the counter of table " + std::string(*name) + ", " +
                                                       std::to_string(*counter) + ", is below its largest id, " +
                                                       std::to_string(largest)));
    }
    // Inserting the table's rows made a counter of their largest id.
    TARNU_TRY(db_.execute("DELETE FROM sqlite_sequence WHERE name = ?1", *name));
    TARNU_TRY(db_.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", *name, *counter));
    return ok();
  }

  Status read_end(const rapidjson::Value& line) {
    TARNU_TRY(check_keys(line, {"end", "rows"}, "end line"));
    // The last table is checked against its announced count before the end line's own values.
    TARNU_TRY(finish_table());
    const rapidjson::Value& end = line["end"];
    const rapidjson::Value& rows = line["rows"];
    if (!end.IsBool() || !end.GetBool()) {
      return std::unexpected(TarnuError::invalid_input("the end line's \"end\" is not true"));
    }
    // rows_ counts the rows of every table, including those of sqlite_sequence.
    if (!rows.IsUint64() || rows.GetUint64() != rows_) {
      return std::unexpected(TarnuError::invalid_input("the end line counts " +
                                                       (rows.IsUint64() ? std::to_string(rows.GetUint64()) : describe(rows)) +
                                                       " rows, the file holds " + std::to_string(rows_)));
    }
    stage_ = Stage::kEnded;
    return ok();
  }

  Connection& db_;
  LineReader& reader_;
  const TransferProgress& progress_;
  // The parse of the current line; cleared before the next, so the memory
  // it holds is that of the longest line.
  rapidjson::MemoryPoolAllocator<> pool_;
  Stage stage_ = Stage::kHeader;
  // Whether the current line holds a \u escape (see handle_line).
  bool line_has_escapes_ = false;
  std::optional<Loading> loading_;
  // One past the position of the last table line, which is how read_table refuses repeats and
  // backward steps.
  std::size_t next_position_ = 0;  // the first table position still allowed
  std::uint64_t rows_ = 0;
  // References to rows that were to come later in the file; few (a category's
  // prototype, a superseding node).
  std::vector<Reference> pending_;
  std::vector<std::size_t> counters_;  // the tables sqlite_sequence named so far
};

}  // namespace

// The file is opened before the transaction starts, and the reader outlives the Import that uses
// it inside transact. The line count from run is returned.
Result<std::uint64_t> import_memory(Connection& db, const std::string& path, const TransferProgress& progress) {
  TARNU_ASSIGN_OR_RETURN(LineReader reader, LineReader::open(path));
  return transact(db, [&](Connection& conn) { return Import(conn, reader, progress).run(); });
}

}  // namespace tarnu
