/*
 * Turns a Value tree into one flat byte string and back. Encode walks the tree depth first and
 * appends a tag and then the payload, a container writing its count before its children. Decoder
 * takes the same layout from left to right through one cursor, so the writing and reading sides of
 * a kind have to change together. DecodeCompact accepts a value only when that cursor has also
 * reached the end of the input. Identical compares two trees in memory, without encoding them.
 */
#include "lib/value/compact.h"

#include <cstdint>
#include <cstring>

namespace tolvo::lib::value {

namespace {

// The numbers are the bytes written, from 0 for kTagNull to 7 for kTagMap, so reordering or
// inserting a tag changes the form. A bool has no payload: its value is in the tag.
enum Tag : unsigned char {
  kTagNull,
  kTagFalse,
  kTagTrue,
  kTagInt,
  kTagDouble,
  kTagString,
  kTagList,
  kTagMap
};

// The low seven bits go first, and a set high bit says that more bytes follow: 300 becomes 0xAC
// 0x02. Zero still takes one byte.
void PutVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void PutFixed(std::string& out, uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void PutText(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}

// Copies the bits instead of converting the number, which keeps the sign of a zero and the payload
// of a NaN.
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

void Encode(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out.push_back(static_cast<char>(kTagNull)); return;
    case Kind::kBool: out.push_back(static_cast<char>(v.AsBool() ? kTagTrue : kTagFalse)); return;
    case Kind::kInt:
      out.push_back(static_cast<char>(kTagInt));
      PutFixed(out, static_cast<uint64_t>(v.AsInt()));
      return;
    case Kind::kDouble:
      out.push_back(static_cast<char>(kTagDouble));
      PutFixed(out, DoubleBits(v.AsDouble()));
      return;
    case Kind::kString:
      out.push_back(static_cast<char>(kTagString));
      PutText(out, v.AsString());
      return;
    case Kind::kList:
      out.push_back(static_cast<char>(kTagList));
      PutVarint(out, v.AsList().size());
      for (const auto& item : v.AsList()) Encode(out, item);
      return;
    case Kind::kMap:
      out.push_back(static_cast<char>(kTagMap));
      PutVarint(out, v.AsMap().size());
      // A Map iterates in ascending key order, which is the order Decoder::Read insists on.
      for (const auto& [k, member] : v.AsMap()) {
        PutText(out, k);
        Encode(out, member);
      }
      return;
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  // Reads one value at the cursor and calls itself for children with depth + 1. On failure *out
  // keeps its old value, but the cursor may already have moved, so a Decoder that has failed
  // cannot be used for another try.
  bool Read(value::Value* out, size_t depth) {
    if (depth > kMaxCompactDepth || pos_ >= in_.size()) return false;
    const auto tag = static_cast<unsigned char>(in_[pos_++]);
    switch (tag) {
      case kTagNull: *out = value::Value(); return true;
      case kTagFalse: *out = value::Value(false); return true;
      case kTagTrue: *out = value::Value(true); return true;
      case kTagInt: {
        uint64_t n;
        if (!Fixed(&n)) return false;
        *out = value::Value(static_cast<long long>(static_cast<int64_t>(n)));
        return true;
      }
      case kTagDouble: {
        uint64_t bits;
        if (!Fixed(&bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        *out = value::Value(d);
        return true;
      }
      case kTagString: {
        std::string_view s;
        if (!Text(&s)) return false;
        *out = value::Value(std::string(s));
        return true;
      }
      case kTagList: {
        uint64_t n;
        // Every item takes at least one byte: a count beyond the input is damage, not a reason
        // to reserve memory.
        if (!Varint(&n) || n > in_.size() - pos_) return false;
        List list;
        list.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
          list.emplace_back();
          if (!Read(&list.back(), depth + 1)) return false;
        }
        *out = value::Value(std::move(list));
        return true;
      }
      case kTagMap: {
        uint64_t n;
        if (!Varint(&n) || n > in_.size() - pos_) return false;
        Map map;
        for (uint64_t i = 0; i < n; ++i) {
          std::string_view key;
          if (!Text(&key)) return false;
          // Requiring each key to be greater than the last also rules out duplicates, and it makes
          // the end of the map the right hint for the insertion below.
          if (!map.empty() && !(map.rbegin()->first < key)) return false;
          auto it = map.emplace_hint(map.end(), std::string(key), value::Value());
          if (!Read(&it->second, depth + 1)) return false;
        }
        *out = value::Value(std::move(map));
        return true;
      }
      default: return false;
    }
  }

  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  // Takes ten bytes at most, as the shift runs 0, 7 and so on up to 63; if the tenth still has its
  // high bit set, the read fails.
  bool Varint(uint64_t* n) {
    *n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      const auto b = static_cast<unsigned char>(in_[pos_++]);
      *n |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool Fixed(uint64_t* n) {
    // pos_ never passes in_.size(), so this subtraction cannot wrap around.
    if (in_.size() - pos_ < 8) return false;
    *n = 0;
    for (int i = 0; i < 8; ++i)
      *n |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }

  // The text returned is a view into the input, so Read copies it into a string of its own before
  // storing it.
  bool Text(std::string_view* s) {
    uint64_t n;
    // Comparing n with the bytes left avoids computing pos_ + n, which could overflow for a huge
    // n.
    if (!Varint(&n) || n > in_.size() - pos_) return false;
    *s = in_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string EncodeCompact(const Value& v) {
  std::string out;
  Encode(out, v);
  return out;
}

std::optional<Value> DecodeCompact(std::string_view bytes) {
  Decoder d(bytes);
  Value v;
  if (!d.Read(&v, 0) || !d.AtEnd()) return std::nullopt;
  return v;
}

bool Identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kDouble: return DoubleBits(a.AsDouble()) == DoubleBits(b.AsDouble());
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      if (x.size() != y.size()) return false;
      // Both maps are sorted and, after the size check, equally long, so stepping them together
      // pairs the members and j cannot run past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !Identical(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tolvo::lib::value
