// A dynamic value shared by YAML, JSON, the configuration registry and the template engine:
// null, bool, int64, double, string, list, or map with sorted string keys.
//
// Lists and maps are held behind shared pointers and copied on write, so copying a large
// configuration tree is cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo::lib::value {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::kNull; }
  bool IsBool() const noexcept { return kind() == Kind::kBool; }
  bool IsInt() const noexcept { return kind() == Kind::kInt; }
  bool IsDouble() const noexcept { return kind() == Kind::kDouble; }
  bool IsNumber() const noexcept { return IsInt() || IsDouble(); }
  bool IsString() const noexcept { return kind() == Kind::kString; }
  bool IsList() const noexcept { return kind() == Kind::kList; }
  bool IsMap() const noexcept { return kind() == Kind::kMap; }

  // Accessors of the held kind; a wrong kind gives the zero value of the asked kind.
  bool AsBool() const noexcept;
  int64_t AsInt() const noexcept;
  double AsDouble() const noexcept;  // ints convert
  const std::string& AsString() const noexcept;
  const List& AsList() const noexcept;
  const Map& AsMap() const noexcept;

  // Mutable access; turns the value into an empty list or map first when it holds another kind.
  List& MutList();
  Map& MutMap();

  // Map member lookup; null when this is not a map or the key is absent.
  const Value* Find(std::string_view key) const;
  // Sets a map member (the value becomes a map when it is not one).
  void Set(std::string key, Value v);
  // Appends to a list (the value becomes a list when it is not one).
  void Push(Value v);
  // Number of list items, map members or string bytes; 0 otherwise.
  size_t size() const noexcept;

  // Go's truth of a value in templates: false, 0, 0.0, "", empty list or map and null are false.
  bool Truthy() const noexcept;

  // Deep equality; an int and a double are equal when they hold the same number.
  friend bool operator==(const Value& a, const Value& b);

  // The name of the kind as Go's type names print ("bool", "int", "float64", "string",
  // "[]interface {}", "map[string]interface {}", "<nil>").
  std::string_view TypeName() const noexcept;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>>
      v_;
};

const Value& Null();

}  // namespace tolvo::lib::value
