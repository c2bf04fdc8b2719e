#pragma once
// In-memory table that a JSON answer is loaded into (the table adapter of the
// service requests). Fields are read by name, ignoring letter case, as text.

#include <QJsonValue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::service {

// Asking for a field the answer did not have.
class FieldNotFound : public std::runtime_error {
 public:
  explicit FieldNotFound(const std::string& name)
      : std::runtime_error("Field '" + name + "' not found") {}
};

class MemTable {
 public:
  // Loads a service answer: an object gives one row, an array one row per
  // object element (fields from the first object); anything else leaves the
  // table without fields. Throws LoadError (ServiceRequest.h) for content that
  // starts with "{" or "[" and is not valid JSON. A member name with a
  // lower-case letter directly followed by an upper-case one is stored split
  // there with "_" ("codReq" becomes "cod_Req"), as the services' table
  // adapter has always done; the services send lower-case names.
  void Load(const std::string& content);
  void Clear();

  bool HasFields() const { return !fields_.empty(); }
  int RowCount() const { return static_cast<int>(rows_.size()); }
  bool HasField(std::string_view name) const;
  const std::vector<std::string>& FieldNames() const { return fields_; }

  // The current row's value as text: strings unescaped, integral numbers as
  // digits of any size (5000 and 5E3 read "5000"), other numbers exactly in
  // decimal form with a point ("0.25"), true/false as "True"/"False", null and nested values as "".
  // Throws FieldNotFound when no such field exists (also with no rows).
  std::string AsString(std::string_view name) const;
  // The value as an integer; throws FieldNotFound, or std::invalid_argument
  // when the text is not an integer.
  long long AsInteger(std::string_view name) const;

  void First() { current_ = 0; }
  bool Next();  // false at the end (the last row stays current)

 private:
  int IndexOf(std::string_view name) const;

  std::vector<std::string> fields_;             // as stored (see the name split rule in Load)
  std::vector<std::string> keys_;               // fields_ case-folded, for lookup
  std::vector<std::vector<std::string>> rows_;  // values already as text
  size_t current_ = 0;
};

}  // namespace syncora::service
