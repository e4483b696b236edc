#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "lib/xmlrec/xmlrec.h"
#include "testing/timing/timing.h"

namespace tolvo::lib::xmlrec {

struct Ref {
  std::string HREF, Type, Rel;
};
struct Leaf {
  std::string Kind;
  std::string Body;
};
struct Doc {
  std::string Xmlns, Name, Prefixed, Password;
  int64_t Count = 0;
  bool Flag = false;
  double Total = 0;
  std::optional<int64_t> Unit;
  std::string Note;
  std::shared_ptr<Ref> One;
  std::vector<std::shared_ptr<Ref>> Link;
  std::vector<std::string> Tag;
  std::shared_ptr<Leaf> Child;
};
struct Strict {
  std::string Name;
};

template <>
struct Schema<Ref> {
  static const RecordType& Type() {
    static const RecordType t =
        MakeRecordType(nullptr, false,
                       {Attr("href", &Ref::HREF, kAlways), Attr("type", &Ref::Type),
                        Attr("rel", &Ref::Rel, kAlways)});
    return t;
  }
};
template <>
struct Schema<Leaf> {
  static const RecordType& Type() {
    static const RecordType t =
        MakeRecordType(nullptr, false, {Attr("kind", &Leaf::Kind), Text(&Leaf::Body)});
    return t;
  }
};
template <>
struct Schema<Doc> {
  static const RecordType& Type() {
    static const RecordType t = MakeRecordType(
        nullptr, false,
        {Attr("xmlns", &Doc::Xmlns), Attr("name", &Doc::Name, kAlways),
         Attr("p:prefixed", &Doc::Prefixed), Attr("count", &Doc::Count),
         Elem("Password", &Doc::Password, kSecret), Elem("Flag", &Doc::Flag, kAlways),
         Elem("Total", &Doc::Total), Elem("Unit", &Doc::Unit), Elem("Note", &Doc::Note),
         Elem("One", &Doc::One), List("Link", &Doc::Link), List("Tag", &Doc::Tag),
         Elem("Leaf", &Doc::Child)});
    return t;
  }
};
template <>
struct Schema<Strict> {
  static const RecordType& Type() {
    static const RecordType t = MakeRecordType("Strict", true, {Attr("name", &Strict::Name)});
    return t;
  }
};

// A record that keeps what it does not model.
struct Kept {
  std::string Name;
  int64_t Count = 0;
  std::string Note;
  std::vector<std::shared_ptr<Ref>> Link;
  Unmodelled Extra;
};
template <>
struct Schema<Kept> {
  static const RecordType& Type() {
    static const RecordType t =
        MakeRecordType("Kept", false,
                       {Attr("name", &Kept::Name), Elem("Count", &Kept::Count),
                        Elem("Note", &Kept::Note), List("Link", &Kept::Link), Rest(&Kept::Extra)});
    return t;
  }
};
struct Outer {
  std::shared_ptr<Kept> Inner;
};
template <>
struct Schema<Outer> {
  static const RecordType& Type() {
    static const RecordType t = MakeRecordType("Outer", false, {Elem("Kept", &Outer::Inner)});
    return t;
  }
};

// A record that keeps what it does not model, with a scalar element and lists of both kinds.
struct Wide {
  std::string Name, Note;
  std::vector<std::string> Tag;
  std::vector<std::shared_ptr<Ref>> Link;
  Unmodelled Extra;
};
template <>
struct Schema<Wide> {
  static const RecordType& Type() {
    static const RecordType t =
        MakeRecordType("Wide", false,
                       {Attr("name", &Wide::Name), Elem("Note", &Wide::Note),
                        List("Tag", &Wide::Tag), List("Link", &Wide::Link), Rest(&Wide::Extra)});
    return t;
  }
};

namespace {

Doc MustDecode(const std::string& body) {
  Doc d;
  Error err = Decode(body, d);
  EXPECT_FALSE(err) << err.Text() << "\n" << body;
  return d;
}

TEST(XmlRecDecode, Rules) {
  // Prefixed names match by local name; unknown names are ignored; xmlns:p fills nothing; a
  // prefixed field is never read.
  Doc d = MustDecode(
      R"(<v:Doc xmlns="urn:x" xmlns:v="urn:v" xmlns:p="urn:p" v:name="n" p:prefixed="no" other="1">)"
      R"(<v:Note>hi</v:Note><Unknown><Note>inner</Note></Unknown></v:Doc>)");
  EXPECT_EQ(d.Xmlns, "urn:x");
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Prefixed, "");
  EXPECT_EQ(d.Note, "hi");

  // A repeated single record merges; lists keep document order; scalar lists append.
  d = MustDecode(
      R"(<Doc><One href="a" type="t" rel="r"/><One href="b"/>)"
      R"(<Link href="1" rel="x"/><Link href="2" rel="y"/><Tag>a</Tag><Tag> b </Tag></Doc>)");
  ASSERT_TRUE(d.One);
  EXPECT_EQ(d.One->HREF, "b");
  EXPECT_EQ(d.One->Type, "t");
  ASSERT_EQ(d.Link.size(), 2u);
  EXPECT_EQ(d.Link[0]->HREF, "1");
  EXPECT_EQ(d.Link[1]->Rel, "y");
  EXPECT_EQ(d.Tag, (std::vector<std::string>{"a", " b "}));

  // Numbers and booleans: trimmed, empty is zero, a leading '+' is taken, locale-free doubles.
  d = MustDecode("<Doc count=\" +5 \"><Flag>\n True </Flag><Total>3.5</Total><Unit></Unit></Doc>");
  EXPECT_EQ(d.Count, 5);
  EXPECT_TRUE(d.Flag);
  EXPECT_EQ(d.Total, 3.5);
  ASSERT_TRUE(d.Unit);
  EXPECT_EQ(*d.Unit, 0);
  d = MustDecode(R"(<Doc count=""/>)");
  EXPECT_EQ(d.Count, 0);
  EXPECT_FALSE(d.Unit);

  // Text: every direct text and CDATA piece, untrimmed, entities and character references
  // resolved; tabs and line ends in attributes kept.
  d = MustDecode(
      "<Doc name=\"a&#9;b\nc\"><Leaf kind=\"k\">  x <![CDATA[<y>]]> &amp;&#65;<i>no</i>z</Leaf>"
      "<Note>   </Note></Doc>");
  ASSERT_TRUE(d.Child);
  EXPECT_EQ(d.Child->Body, "  x <y> &Az");
  EXPECT_EQ(d.Name, "a\tb\nc");
  EXPECT_EQ(d.Note, "   ");
}

TEST(XmlRecDecode, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"  \n ", "EOF"},
      {"<?xml version=\"1.0\"?>", "EOF"},
      {R"(<Doc count="x"/>)", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {R"(<Doc count="99999999999999999999"/>)",
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {R"(<Doc><Flag>yes</Flag></Doc>)", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {R"(<Doc><Total>1,5</Total></Doc>)", R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {R"(<Doc count="++1"/>)", R"(strconv.ParseInt: parsing "++1": invalid syntax)"},
      {R"(<Doc count="+-1"/>)", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {R"(<Doc><Total>1e999</Total></Doc>)",
       R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
      // Not XML though the parser takes them: one attribute twice, an unbound prefix.
      {R"(<Doc xmlns="u" xmlns=""><Leaf f="" f=""/></Doc>)",
       R"(XML syntax error on line 1: element <Doc> has the attribute "xmlns" more than once)"},
      {R"(<Doc><Leaf><Deep f="1" g="2" f="3"/></Leaf></Doc>)",
       R"(XML syntax error on line 1: element <Deep> has the attribute "f" more than once)"},
      {R"(<Doc><e:Note>x</e:Note></Doc>)",
       R"(XML namespace prefix "e" is not declared (element <e:Note>, line 1))"},
      {R"(<Doc><Leaf e:href="x"/></Doc>)",
       R"(XML namespace prefix "e" is not declared (element <Leaf>, line 1))"},
      {R"(<Doc><x:A xmlns:x="u"/><x:B/></Doc>)",
       R"(XML namespace prefix "x" is not declared (element <x:B>, line 1))"},
  };
  for (const auto& [body, want] : cases) {
    Doc d;
    EXPECT_EQ(Decode(body, d).Text(), want) << body;
  }
  Doc d;
  EXPECT_FALSE(Decode("<Doc><Note>x</Doc>", d).ok());

  Strict s;
  EXPECT_EQ(Decode(R"(<Other name="x"/>)", s).Text(),
            "expected element type <Strict> but have <Other>");
  EXPECT_FALSE(Decode(R"(<a:Strict xmlns:a="u" name="x"/>)", s));
  EXPECT_EQ(s.Name, "x");
}

// Documents the reader could not keep as they are: the five predefined entities and character
// references are resolved, anything else is refused with the line or element; the only encoding
// read is UTF-8; the reserved prefixes keep their namespaces; an element has no two attributes
// of one namespace and name. Nothing of a refused document reaches the record.
TEST(XmlRecDecode, RefusesWhatItCannotKeep) {
  const std::pair<std::string, std::string> refused[] = {
      {"<Doc>\n<Note>a &foo; b</Note></Doc>", "XML syntax error on line 2: undefined entity &foo;"},
      {"<Doc name=\"x &foo;\"/>", "XML syntax error on line 1: undefined entity &foo;"},
      {"<Doc><Note>fish & chips</Note></Doc>",
       "XML syntax error on line 1: an '&' that begins no reference: &"},
      {"<Doc><Note>&#0;</Note></Doc>",
       "XML syntax error on line 1: a character reference to no character XML can hold: &#0;"},
      {"<Doc><Note>&#xD800;</Note></Doc>",
       "XML syntax error on line 1: a character reference to no character XML can hold: "
       "&#xD800;"},
      // A raw control character: the writer could only write it as a reference that is refused.
      {"<Doc>\n<Note>se\x16sion</Note></Doc>",
       "XML syntax error on line 2: a character XML cannot hold: U+0016"},
      {"<Doc name=\"a\x01\"/>", "XML syntax error on line 1: a character XML cannot hold: U+0001"},
      {std::string("<Doc><Note>a\0b</Note></Doc>", 27),
       "XML syntax error on line 1: a character XML cannot hold: U+0000"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Doc name=\"caf\xE9\"/>",
       "XML document declares the encoding \"ISO-8859-1\" (line 1); only UTF-8 is read"},
      {"<?xml version='1.0' encoding = 'windows-1252' ?><Doc/>",
       "XML document declares the encoding \"windows-1252\" (line 1); only UTF-8 is read"},
      {std::string("\xFF\xFE<\0D\0o\0c\0/\0>\0", 14),
       "XML document is encoded in UTF-16; only UTF-8 is read"},
      {std::string("<\0D\0o\0c\0/\0>\0", 12),
       "XML document is encoded in UTF-16; only UTF-8 is read"},
      {std::string("\xFE\xFF\0<\0D\0o\0c\0/\0>", 14),
       "XML document is encoded in UTF-16; only UTF-8 is read"},
      // Bytes that are not UTF-8, and the two noncharacters XML excludes: the writer could only
      // write U+FFFD in their place.
      {"<Doc>\n<Note>a\xC3\x28"
       "b</Note></Doc>",
       "XML syntax error on line 2: bytes that are not UTF-8 (0xC3)"},
      {"<Doc name=\"\xED\xA0\x80\"/>",
       "XML syntax error on line 1: bytes that are not UTF-8 (0xED)"},
      {"<Doc>\n\n<Note>\xEF\xBF\xBE</Note></Doc>",
       "XML syntax error on line 3: a character XML cannot hold: U+FFFE"},
      {"<Doc><Note>\xEF\xBF\xBF</Note></Doc>",
       "XML syntax error on line 1: a character XML cannot hold: U+FFFF"},
      {"<Doc><Note>\xC0\xAF</Note></Doc>",
       "XML syntax error on line 1: bytes that are not UTF-8 (0xC0)"},
      // A prefix bound to no namespace, and names that are no qualified names.
      {"<Doc>\n<Leaf xmlns:e=\"\"/></Doc>",
       R"(XML namespace prefix "e" is bound to the empty namespace name (element <Leaf>, line 2))"},
      {"<Doc>\n\n<:a/></Doc>", R"(XML name ":a" is no qualified name (element <:a>, line 3))"},
      {"<Doc xmlns:rel=\"u\">\n<rel:/></Doc>",
       R"(XML name "rel:" is no qualified name (element <rel:>, line 2))"},
      {"<Doc>\n<Leaf\n rel:=\"x\"/></Doc>",
       R"(XML name "rel:" is no qualified name (element <Leaf>, line 3))"},
      {"<Doc xmlns:a=\"u\"><a:b:c/></Doc>",
       R"(XML name "a:b:c" is no qualified name (element <a:b:c>, line 1))"},
      {"<Doc xmlns:=\"u\"/>", R"(XML name "xmlns:" is no qualified name (element <Doc>, line 1))"},
      // Characters no XML name may hold, which the parser takes as a name's: a line separator
      // would end a link's "rel" for another reader (and "rel<U+2028>" is no name to write
      // back), as would a next line or a byte order mark; a combining mark may not begin one.
      {"<Doc>\n<Link rel\xE2\x80\xA8=\"up\" href=\"h\"/></Doc>",
       R"(XML syntax error on line 2: the name "rel<U+2028>" holds U+2028, which no XML name )"
       R"(may hold)"},
      {"<Doc><Note\xC2\x85>x</Note\xC2\x85></Doc>",
       R"(XML syntax error on line 1: the name "Note<U+0085>" holds U+0085, which no XML name )"
       R"(may hold)"},
      {"<Doc name\xEF\xBB\xBF=\"a\"/>",
       R"(XML syntax error on line 1: the name "name<U+FEFF>" holds U+FEFF, which no XML name )"
       R"(may hold)"},
      {"<Doc>\n\n<\xCC\x80"
       "a/></Doc>",
       R"(XML syntax error on line 3: the name "<U+0300>a" holds U+0300, which no XML name may )"
       R"(begin with)"},
      {"<\xE2\x80\xA9"
       "Doc/>",
       R"(XML syntax error on line 1: the name "<U+2029>Doc" holds U+2029, which no XML name may )"
       R"(begin with)"},
      {"<Doc xmlns:v\xE2\x80\xA8=\"u\"/>",
       R"(XML syntax error on line 1: the name "xmlns:v<U+2028>" holds U+2028, which no XML name )"
       R"(may hold)"},
      {"<Doc><?pi\xC2\xA0x data?></Doc>",
       R"(XML syntax error on line 1: the name "pi<U+00A0>x" holds U+00A0, which no XML name )"
       R"(may hold)"},
      {"<Doc><a\xE2\x81\x80\xF3\xB0\x80\x80\xEF\xBF\xBD/></Doc>",
       "XML syntax error on line 1: the name \"a\xE2\x81\x80<U+F0000>\xEF\xBF\xBD\" holds "
       "U+F0000, which no XML name may hold"},
      // Content outside the root element, which the parser would drop.
      {"<Doc name=\"a\"/>\n<Doc name=\"b\"/>",
       "XML syntax error on line 2: a second element <Doc> after the root element"},
      {"<Doc/>\n<!-- c -->\n<Other><x/></Other>",
       "XML syntax error on line 3: a second element <Other> after the root element"},
      {"<Doc name=\"a\"></Doc>\n\ntrailing",
       "XML syntax error on line 3: text after the root element"},
      {"<Doc/><![CDATA[x]]>", "XML syntax error on line 1: a CDATA section after the root element"},
      {"junk\n<Doc/>", "XML syntax error on line 1: text before the root element"},
      {R"(<Doc xmlns:p="u" xmlns:q="u" p:x="1" q:x="2"/>)",
       R"(XML syntax error on line 1: element <Doc> has the attribute {u}x twice (as "p:x" and "q:x"))"},
      {R"(<Doc xmlns:p="u"><Leaf xmlns:q="u" q:x="1" p:x="2"/></Doc>)",
       R"(XML syntax error on line 1: element <Leaf> has the attribute {u}x twice (as "q:x" and "p:x"))"},
      {R"(<Doc xmlns:xml="urn:other"/>)",
       R"(XML namespace prefix "xml" is bound to "urn:other" (element <Doc>, line 1): it is )"
       R"(reserved )"
       R"(for http://www.w3.org/XML/1998/namespace)"},
      {R"(<Doc xmlns:xmlns="http://www.w3.org/2000/xmlns/"/>)",
       R"(XML namespace prefix "xmlns" may not be declared (element <Doc>, line 1))"},
      {R"(<Doc><Leaf xmlns:x="http://www.w3.org/XML/1998/namespace"/></Doc>)",
       R"(XML namespace "http://www.w3.org/XML/1998/namespace" is bound to the prefix "x" )"
       R"((element <Leaf>, line 1): it is reserved)"},
      {R"(<Doc xmlns="http://www.w3.org/2000/xmlns/"/>)",
       R"(XML namespace "http://www.w3.org/2000/xmlns/" may not be the default namespace )"
       R"((element <Doc>, line 1))"},
  };
  for (const auto& [body, want] : refused) {
    Doc d;
    EXPECT_EQ(Decode(body, d).Text(), want) << body;
    EXPECT_TRUE(d.Name.empty() && d.Note.empty()) << body;
  }
  // What stays readable: the predefined entities and character references, UTF-8 declared in
  // any case or with its byte order mark, "xml" declared as itself, one name in two namespaces.
  const std::pair<std::string, std::string> read[] = {
      {"<Doc name=\"&lt;&amp;&gt;&quot;&apos;&#233;&#xE9;\"/>", "<&>\"'\xC3\xA9\xC3\xA9"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Doc name=\"caf\xC3\xA9\"/>", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><Doc name=\"a\"/>", "a"},
      {R"(<Doc xmlns:xml="http://www.w3.org/XML/1998/namespace" xml:lang="en" name="a"/>)", "a"},
      {R"(<Doc xmlns:p="u" xmlns:q="v" p:x="1" q:x="2" name="a"/>)", "a"},
      {"<Doc name=\"a\"><!-- fish & chips --><Note><![CDATA[&foo;]]></Note></Doc>", "a"},
      // Blanks, comments and instructions around the root; text in UTF-8 of every length.
      {"\xEF\xBB\xBF\n<!-- c --><?p x?>\n<Doc name=\"a\"/>\n<!-- c -->\n<?p y?>\n", "a"},
      {"<Doc name=\"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\"/>",
       "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // Names of every kind of character XML names take: letters past ASCII, a middle dot, a
      // combining mark and digits after the first, and a character past the first plane.
      {"<Doc name=\"a\"><Caf\xC3\xA9 \xE4\xB8\xAD\xC2\xB7\xCC\x80-1.x=\"1\"/>"
       "<\xF0\x90\x80\x80\xE2\x80\xBF/><?t\xC3\xA9 x?></Doc>",
       "a"},
  };
  for (const auto& [body, name] : read) {
    Doc d;
    EXPECT_FALSE(Decode(body, d)) << body;
    EXPECT_EQ(d.Name, name) << body;
  }
}

TEST(XmlRecEncode, ModesAndOmission) {
  Doc d;
  d.Name = "n";
  d.One = std::make_shared<Ref>();  // present but empty: written
  // Absent Leaf and empty lists are not written; Flag is kAlways; Count 0 left out.
  EXPECT_EQ(Encode(d, {}, "Doc"),
            R"(<Doc name="n"><Flag>false</Flag><One href="" rel=""></One></Doc>)");

  d.Link.push_back(std::make_shared<Ref>(Ref{"h", "", "down"}));
  d.Tag = {"a", ""};
  d.Child = std::make_shared<Leaf>(Leaf{"k", "text"});
  d.Total = 1e6;
  d.Count = -3;
  const std::string indented = Encode(d, {"  ", "    "}, "Doc");
  EXPECT_EQ(indented,
            "  <Doc name=\"n\" count=\"-3\">\n"
            "      <Flag>false</Flag>\n"
            "      <Total>1e+06</Total>\n"
            "      <One href=\"\" rel=\"\"></One>\n"
            "      <Link href=\"h\" rel=\"down\"></Link>\n"
            "      <Tag>a</Tag>\n"
            "      <Tag></Tag>\n"
            "      <Leaf kind=\"k\">text</Leaf>\n"
            "  </Doc>");
  Doc one;
  one.Name = "m";
  EXPECT_EQ(Encode(one, {"", "  "}, "Doc"), "<Doc name=\"m\">\n  <Flag>false</Flag>\n</Doc>");
  Strict s{"x"};
  EXPECT_EQ(Encode(s, {"", "  "}), R"(<Strict name="x"></Strict>)");
}

TEST(XmlRecEncode, EscapingNumbersAndMasking) {
  Doc d;
  // A control character, a byte that is not UTF-8 and a noncharacter: each written as U+FFFD,
  // which the reader takes (the writer writes only what the reader reads back).
  d.Name = "a&<>\"'\t\n\r\x01\xff\xc3\xa9\xef\xbf\xbe";
  d.Total = 1.5e7;
  d.Password = "s3cret";
  const std::string out = Encode(d, {}, "Doc");
  EXPECT_NE(out.find(R"(name="a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;)"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<Total>1.5e+07</Total>"), std::string::npos);
  EXPECT_NE(out.find("<Password>s3cret</Password>"), std::string::npos);
  WriteOptions masked;
  masked.mask_secrets = true;
  const std::string logged = Encode(d, masked, "Doc");
  EXPECT_EQ(logged.find("s3cret"), std::string::npos);
  EXPECT_NE(logged.find("<Password>*****</Password>"), std::string::npos);

  // What is written reads back the same.
  Doc back;
  ASSERT_FALSE(Decode(out, back));
  EXPECT_EQ(back.Name, "a&<>\"'\t\n\r\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(back.Total, 1.5e7);
  EXPECT_EQ(FormatDouble(0.0001), "0.0001");
  EXPECT_EQ(FormatDouble(0.00001), "1e-05");
  EXPECT_EQ(FormatDouble(123456), "123456");
}

// Documents built to exhaust a parser: each is refused or read within wide time and memory
// bounds (the limits are checked on the raw text before any tree is built).
TEST(XmlRecDecode, HostileDocuments) {
  const auto started = std::chrono::steady_clock::now();
  Doc d;
  // Entity definitions and expansion: refused with the declaration.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE Doc [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><Doc name=\"&c;\"/>";
  EXPECT_EQ(Decode(laughs, d).Text(), "XML document type declarations are not accepted");
  EXPECT_EQ(Decode("<!DOCTYPE Doc SYSTEM \"file:///etc/passwd\"><Doc/>", d).Text(),
            "XML document type declarations are not accepted");
  // An undefined entity reference is refused, never resolved nor kept as text.
  EXPECT_EQ(Decode("<Doc name=\"&xxe;\"/>", d).Text(),
            "XML syntax error on line 1: undefined entity &xxe;");

  // Many references, each read in one pass; a long run after an '&' is not searched through.
  std::string refs = "<Doc><Note>";
  for (int i = 0; i < 1'000'000; ++i) refs += "&amp;&#x41;";
  ASSERT_FALSE(Decode(refs + "</Note></Doc>", d));
  EXPECT_EQ(d.Note.size(), 2'000'000u);
  EXPECT_EQ(Decode("<Doc><Note>&" + std::string(8 << 20, 'a') + ";</Note></Doc>", d).Text(),
            "XML syntax error on line 1: an '&' that begins no reference: &");

  // Deep nesting.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<One>";
  EXPECT_EQ(Decode(deep, d).Text(), "XML elements nested deeper than 128");
  std::string nested = "<Doc>";
  for (int i = 0; i < 120; ++i) nested += "<x>";
  for (int i = 0; i < 120; ++i) nested += "</x>";
  EXPECT_FALSE(Decode(nested + "</Doc>", d)) << "within the bound";

  // Too many elements, and too many bytes.
  std::string wide = "<Doc>";
  for (int i = 0; i < 1'100'000; ++i) wide += "<a/>";
  wide += "</Doc>";
  EXPECT_EQ(Decode(wide, d).Text(), "XML document holds more than 1000000 elements and attributes");
  const std::string huge = "<Doc><Note>" + std::string(17 << 20, 'x') + "</Note></Doc>";
  Error big = Decode(huge, d);
  EXPECT_EQ(big.Text(), "XML document larger than 16777216 bytes");
  EXPECT_TRUE(big.Is(errors::kTooLarge));

  // A large but allowed document: 200k list entries read in one pass.
  std::string many = "<Doc>";
  for (int i = 0; i < 200000; ++i)
    many += "<Link href=\"h" + std::to_string(i) + "\" rel=\"down\"/>";
  many += "</Doc>";
  Doc m;
  ASSERT_FALSE(Decode(many, m));
  EXPECT_EQ(m.Link.size(), 200000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// The reader's checks cost time in proportion to the body: for each shape, a body 32 times
// larger is read in about 32 times the CPU time (up to three times that where the larger tree
// outgrows the caches beside other work: 88 at most measured), bounded at ten times the bytes'
// ratio, while a scan that is quadratic takes 1,024 times. Each time is the thread's own CPU
// time that a tenth of ten reads of its size took less than, the sizes taking turns
// (CpuRounds), which a loaded machine or a sanitizer build leaves as it is.
TEST(XmlRecDecode, ReadingCostsInProportionToTheBody) {
  constexpr size_t kSmall = 64 << 10, kLarge = 2 << 20;
  constexpr double kTimesTheBytes = 10;
  struct Shape {
    const char* what;
    std::string head, piece, tail;
  };
  const Shape shapes[] = {
      {"short text segments", "<Doc>", "<Note>ab</Note>", "</Doc>"},
      {"text segments with references", "<Doc>", "<Note>a&amp;b&#x41;</Note>", "</Doc>"},
      {"one element of many prefixed attributes", "<Doc xmlns:p=\"u\"><Leaf", " p:a=\"1\"",
       "/></Doc>"},
      {"declarations on every element", "<Doc>", "<Leaf xmlns:p=\"u\" p:k=\"x\">t</Leaf>",
       "</Doc>"},
  };
  for (const Shape& shape : shapes) {
    auto body = [&](size_t bytes) {
      std::string out = shape.head;
      for (size_t i = 0; out.size() < bytes; ++i) {
        if (shape.piece.starts_with(" p:a=")) {
          out += " p:a" + std::to_string(i) + "=\"1\"";  // names apart
        } else {
          out += shape.piece;
        }
      }
      return out + shape.tail;
    };
    auto read = [&](const std::string& text) {
      return [&text, &shape] {
        Doc d;
        EXPECT_FALSE(Decode(text, d)) << shape.what;
      };
    };
    const std::string small = body(kSmall), large = body(kLarge);
    const testtiming::CpuRounds cpu(10, {read(small), read(large)});
    const double bytes = static_cast<double>(large.size()) / static_cast<double>(small.size());
    std::printf("%s: %zu KiB in %lld us, %zu KiB in %lld us\n", shape.what, small.size() >> 10,
                static_cast<long long>(cpu.Low(0).count() / 1000), large.size() >> 10,
                static_cast<long long>(cpu.Low(1).count() / 1000));
    EXPECT_LT(cpu.Ratio(1, 0), kTimesTheBytes * bytes)
        << shape.what << ": " << cpu.Low(0).count() / 1000 << " us, then "
        << cpu.Low(1).count() / 1000 << " us";
  }
}

// Reading a record and writing it back costs time in proportion to the document, for the
// shapes where a search per attribute or per element (through the start tag's attributes, the
// declarations in scope, the kept elements or the kept attributes of scalar elements) would
// make it quadratic. For each shape the document is written as the writer writes it, so it
// comes back byte for byte; a document of 64 KiB and one of 2 MiB, each time the thread's own
// CPU time that a tenth of ten reads or writes of its size took less than, the sizes taking
// turns (CpuRounds). 32 times the document may take at most ten times the bytes' ratio in time
// (about 32 is linear; one element of many attributes, read or written, took up to 178 beside
// busy loops, as its tables outgrow the caches; a quadratic writer takes 1,024), so a loaded
// machine or a sanitizer build still passes.
TEST(XmlRecEncode, WritingBackCostsInProportionToTheRecord) {
  constexpr size_t kSmall = 64 << 10, kLarge = 2 << 20;
  constexpr double kTimesTheBytes = 10;
  using Piece = std::string (*)(size_t i);
  struct Shape {
    const char* what;
    std::string head;
    Piece start_tag;  // appended to the head's start tag
    std::string middle;
    Piece content;  // appended inside the element
    std::string tail;
  };
  const Shape shapes[] = {
      {"one element of many attributes", "<Wide name=\"w\"",
       [](size_t i) { return " a" + std::to_string(i) + "=\"v\""; }, ">", nullptr, "</Wide>"},
      {"many prefixed attributes of the record's own names, each declared", "<Wide name=\"w\"",
       [](size_t i) {
         const std::string k = std::to_string(i);
         return " xmlns:p" + k + "=\"u" + k + "\" p" + k + ":name=\"v\"";
       },
       ">", nullptr, "</Wide>"},
      {"a scalar element of many attributes", "<Wide name=\"w\"><Note",
       [](size_t i) { return " a" + std::to_string(i) + "=\"v\""; }, ">n</Note>", nullptr,
       "</Wide>"},
      {"a kept element of many declarations", "<Wide name=\"w\"><k",
       [](size_t i) {
         const std::string k = std::to_string(i);
         return " xmlns:p" + k + "=\"u" + k + "\" p" + k + ":a=\"v\"";
       },
       "></k>", nullptr, "</Wide>"},
      {"many declarations, each used by a kept element", "<Wide name=\"w\"",
       [](size_t i) {
         const std::string k = std::to_string(i);
         return " xmlns:p" + k + "=\"u" + k + "\"";
       },
       ">",
       [](size_t i) {
         const std::string k = std::to_string(i);
         return "<p" + k + ":x></p" + k + ":x>";
       },
       "</Wide>"},
      {"list entries with a kept element after each", "<Wide name=\"w\"", nullptr, ">",
       [](size_t) { return std::string("<Link href=\"h\" rel=\"r\"></Link><x></x>"); }, "</Wide>"},
      {"scalar list entries with attributes", "<Wide name=\"w\"", nullptr, ">",
       [](size_t) { return std::string("<Tag a=\"1\">t</Tag>"); }, "</Wide>"},
  };
  for (const Shape& shape : shapes) {
    auto body = [&](size_t bytes) {
      std::string tag = shape.head, inside;
      for (size_t i = 0; tag.size() + inside.size() < bytes; ++i) {
        if (shape.start_tag != nullptr) tag += shape.start_tag(i);
        if (shape.content != nullptr) inside += shape.content(i);
      }
      return tag + shape.middle + inside + shape.tail;
    };
    const std::string small = body(kSmall), large = body(kLarge);
    Wide records[2];
    for (int i = 0; i < 2; ++i) {
      const std::string& text = i == 0 ? small : large;
      const Error err = Decode(text, records[i]);
      ASSERT_FALSE(err) << shape.what << ": " << err.Text();
      EXPECT_TRUE(Encode(records[i]) == text)
          << shape.what << ": written back differently from " << text.substr(0, 200);
    }
    auto read = [](const std::string& text) {
      return [&text] {
        Wide w;
        const Error err = Decode(text, w);
        (void)err;
      };
    };
    auto write = [](const Wide& w) {
      return [&w] {
        const std::string back = Encode(w);
        (void)back;
      };
    };
    const testtiming::CpuRounds cpu(
        10, {read(small), read(large), write(records[0]), write(records[1])});
    const double bytes = static_cast<double>(large.size()) / static_cast<double>(small.size());
    auto us = [&cpu](size_t f) { return std::to_string(cpu.Low(f).count() / 1000) + " us"; };
    const std::string row = std::string(shape.what) + ": " + std::to_string(small.size() >> 10) +
                            " KiB read in " + us(0) + ", written in " + us(2) + "; " +
                            std::to_string(large.size() >> 10) + " KiB read in " + us(1) +
                            ", written in " + us(3);
    std::printf("%s\n", row.c_str());
    // The old writer took more than a minute for 2 MiB.
    EXPECT_LT(cpu.Ratio(1, 0), kTimesTheBytes * bytes) << row;
    EXPECT_LT(cpu.Ratio(3, 2), kTimesTheBytes * bytes) << row;
    EXPECT_LT(cpu.Low(3), testtiming::kSlowdown * std::chrono::seconds(2)) << row;
  }
}

// A record read from inside a document and written alone: what it kept brings the namespace
// declarations it uses from the ancestors, its elements keep the document's order (a kept one
// beside the element it followed), elements it had are written back even when zero, and the
// attributes of its scalar elements stay.
// Where a node of the record's namespace and one of another both carry a field's name, the
// record's own fills the field and the other is kept in its place; a name only another
// namespace carries is read as before.
TEST(XmlRecKept, ForeignNamesBesideTheOwnAreKept) {
  Kept k;
  ASSERT_FALSE(
      Decode(R"(<Kept xmlns="urn:d" xmlns:e="urn:e" name="own" e:name="evil"><Note>n</Note>)"
             R"(<e:Note>evil</e:Note><Count>2</Count><e:Count>999</e:Count></Kept>)",
             k));
  EXPECT_EQ(k.Name, "own");
  EXPECT_EQ(k.Note, "n");
  EXPECT_EQ(k.Count, 2);
  const std::string once = Encode(k);
  EXPECT_EQ(once, R"(<Kept name="own" xmlns="urn:d" xmlns:e="urn:e" e:name="evil"><Note>n</Note>)"
                  R"(<e:Note>evil</e:Note><Count>2</Count><e:Count>999</e:Count></Kept>)");
  Kept again;
  ASSERT_FALSE(Decode(once, again));
  EXPECT_EQ(Encode(again), once);

  // Foreign first, own later: the own one still wins, whatever the order.
  Kept later;
  ASSERT_FALSE(
      Decode(R"(<Kept xmlns:e="urn:e"><e:Count>999</e:Count><Count>2</Count></Kept>)", later));
  EXPECT_EQ(later.Count, 2);

  // Only another namespace carries the name: it fills the field.
  Kept alone;
  ASSERT_FALSE(Decode(R"(<Kept xmlns:e="urn:e" e:name="a"><e:Count>3</e:Count></Kept>)", alone));
  EXPECT_EQ(alone.Name, "a");
  EXPECT_EQ(alone.Count, 3);
}

// Kept content means what it meant: an element read where no default namespace was declared
// stays in none when written inside one, and comments and processing instructions stay where
// they stood (a loggable copy leaves them out).
TEST(XmlRecKept, NoDefaultNamespaceCommentsAndInstructions) {
  Outer o;
  ASSERT_FALSE(Decode(R"(<v:Outer xmlns:v="urn:v"><v:Kept><Plain><In/></Plain>)"
                      R"(<v:Note>n</v:Note></v:Kept></v:Outer>)",
                      o));
  ASSERT_TRUE(o.Inner);
  // Written under a default namespace of its own, the kept element undeclares it.
  Kept& k = *o.Inner;
  k.Extra.attributes.emplace_back("xmlns", "urn:v");
  EXPECT_EQ(Encode(k), R"(<Kept xmlns="urn:v" xmlns:v="urn:v"><Plain xmlns=""><In></In></Plain>)"
                       R"(<Note>n</Note></Kept>)");
  // Without one in scope, nothing is added.
  Kept plain;
  ASSERT_FALSE(Decode(R"(<Kept><Plain/></Kept>)", plain));
  EXPECT_EQ(Encode(plain), R"(<Kept><Plain></Plain></Kept>)");

  Kept c;
  ASSERT_FALSE(Decode(R"(<Kept><!-- a --><Note>n</Note><?pi data?><Other><!--in--><?x y?></Other>)"
                      R"(<Count>1</Count><!-- z --></Kept>)",
                      c));
  const std::string once = Encode(c);
  EXPECT_EQ(once, R"(<Kept><!-- a --><Note>n</Note><?pi data?><Other><!--in--><?x y?></Other>)"
                  R"(<Count>1</Count><!-- z --></Kept>)");
  Kept again;
  ASSERT_FALSE(Decode(once, again));
  EXPECT_EQ(Encode(again), once);
  WriteOptions masked;
  masked.mask_secrets = true;
  EXPECT_EQ(Encode(c, masked), R"(<Kept><Note>n</Note><Other></Other><Count>1</Count></Kept>)");
}

// Each element and attribute a record read goes back in the namespace it was read in, whatever
// default namespace is in scope where it is written: under the prefix it was read with where
// that is bound to its namespace there, else with its namespace declared the default; an
// attribute read under a prefix keeps it. Read again, the text written is written the same.
TEST(XmlRecKept, EachNodeGoesBackInTheNamespaceItWasReadIn) {
  struct Case {
    const char* what;
    std::string doc;
    bool outer;  // read as an Outer (else as a Kept)
    std::string written;
  };
  const Case cases[] = {
      {"a prefixed record under a foreign default, written under a new one",
       R"(<o:Outer xmlns:o="urn:v" xmlns="urn:f"><o:Kept><o:Note>n</o:Note><Count>1</Count>)"
       R"(</o:Kept></o:Outer>)",
       true,
       R"(<Outer><Kept xmlns="urn:v" xmlns:o="urn:v"><Note>n</Note><Count xmlns="urn:f">1</Count>)"
       R"(</Kept></Outer>)"},
      {"a record that declares a foreign default itself keeps its prefix",
       R"(<o:Kept xmlns:o="urn:v" xmlns="urn:f" name="k"><o:Note>n</o:Note></o:Kept>)", false,
       R"(<o:Kept name="k" xmlns:o="urn:v" xmlns="urn:f"><o:Note>n</o:Note></o:Kept>)"},
      {"an attribute read under a prefix", R"(<Kept xmlns:e="urn:e" e:name="k"/>)", false,
       R"(<Kept e:name="k" xmlns:e="urn:e"></Kept>)"},
      {"no namespace inside a default one",
       R"(<Outer xmlns="urn:d"><Kept xmlns=""><Note>n</Note></Kept></Outer>)", true,
       R"(<Outer><Kept xmlns=""><Note>n</Note></Kept></Outer>)"},
  };
  for (const Case& c : cases) {
    std::string once;
    if (c.outer) {
      Outer o;
      ASSERT_FALSE(Decode(c.doc, o)) << c.what;
      once = Encode(o);
    } else {
      Kept k;
      ASSERT_FALSE(Decode(c.doc, k)) << c.what;
      EXPECT_EQ(k.Name.empty(), c.doc.find("name=") == std::string::npos) << c.what;
      once = Encode(k);
    }
    EXPECT_EQ(once, c.written) << c.what;
    // Read again, it is written the same.
    if (c.outer) {
      Outer again;
      ASSERT_FALSE(Decode(once, again)) << c.what;
      EXPECT_EQ(Encode(again), once) << c.what;
    } else {
      Kept again;
      ASSERT_FALSE(Decode(once, again)) << c.what;
      EXPECT_EQ(Encode(again), once) << c.what;
    }
  }
}

TEST(XmlRecKept, NamespacesOrderAndPresence) {
  Outer o;
  ASSERT_FALSE(Decode(
      R"(<Outer xmlns="urn:d" xmlns:e="urn:e" xmlns:u="urn:unused"><Kept name="k" e:flag="1">)"
      R"(<Note>n</Note><e:After a="b"/><Count e:unit="x">0</Count><Link href="h" rel="r"/>)"
      R"(<Other xsi:type="e:T" xmlns:xsi="urn:xsi"/></Kept></Outer>)",
      o));
  ASSERT_TRUE(o.Inner);
  EXPECT_EQ(Encode(*o.Inner),
            R"(<Kept name="k" e:flag="1" xmlns="urn:d" xmlns:e="urn:e"><Note>n</Note>)"
            R"(<e:After a="b"></e:After><Count e:unit="x">0</Count><Link href="h" rel="r"></Link>)"
            R"(<Other xsi:type="e:T" xmlns:xsi="urn:xsi"></Other></Kept>)");
  // Written inside a parent that declares the namespaces, nothing is declared again.
  EXPECT_EQ(Encode(o),
            R"(<Outer><Kept name="k" e:flag="1" xmlns="urn:d" xmlns:e="urn:e"><Note>n</Note>)"
            R"(<e:After a="b"></e:After><Count e:unit="x">0</Count><Link href="h" rel="r"></Link>)"
            R"(<Other xsi:type="e:T" xmlns:xsi="urn:xsi"></Other></Kept></Outer>)");
  // A kept element's own prefix, bound on an ancestor, comes with it.
  Outer deep;
  ASSERT_FALSE(
      Decode(R"(<Outer xmlns:v="urn:v"><Kept><v:Deep><v:x/></v:Deep></Kept></Outer>)", deep));
  EXPECT_EQ(Encode(*deep.Inner), R"(<Kept><v:Deep xmlns:v="urn:v"><v:x></v:x></v:Deep></Kept>)");

  // Masking reaches into kept elements: secret element names and password properties.
  Kept secret;
  ASSERT_FALSE(Decode(
      R"(<Kept xmlns:o="urn:o"><o:Property o:password="true" o:value="p1"><o:Value o:value="p2"/>)"
      R"(</o:Property><Pw>p3</Pw><o:Property o:value="open"/></Kept>)",
      secret));
  WriteOptions masked;
  masked.mask_secrets = true;
  masked.secret_elements = {"Pw"};
  const std::string logged = Encode(secret, masked);
  for (const char* p : {"p1", "p2", "p3"}) EXPECT_EQ(logged.find(p), std::string::npos) << logged;
  EXPECT_NE(logged.find("open"), std::string::npos) << logged;
  const std::string sent = Encode(secret);
  for (const char* p : {"p1", "p2", "p3"}) EXPECT_NE(sent.find(p), std::string::npos) << sent;
}

}  // namespace
}  // namespace tolvo::lib::xmlrec
