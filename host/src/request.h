// One "engine" request: its parameter list, the typed parameter getters that
// every command family uses, and its reply. Text is UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace caldre::host {

// Splits at every occurrence of `delimiter`; empty pieces are kept, and there
// is always at least one piece.
std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter);

// URL decoding of parameter values: "+" is a blank, "%%" a percent sign, "%XX"
// one byte; the bytes are read as UTF-8 (invalid sequences become U+FFFD).
// Raises EngineError with the protocol's texts on a bad escape.
std::string UrlDecode(std::string_view text);
// URL encoding of texts carried in replies.
std::string UrlEncode(std::string_view text);

// Value texts of replies.
std::string FormatBool(bool value);     // "-1" / "0"
std::string FormatFloat(double value);  // general form, 15 significant digits
// The same text written at `out` (room for kFloatTextMax characters, no
// NUL added); returns its end.
inline constexpr size_t kFloatTextMax = 32;
char* FormatFloatTo(char* out, double value);

// Where a request came from: one accepted socket.
struct ConnectionInfo {
  uint64_t serial = 0;       // unique per connection for the life of the process
  int64_t socket = -1;       // the socket handle
  std::string localAddress;  // the address the client connected to
  int localPort = 0;
};

// A reply: a three-digit code and text lines. The wire form is written by the
// command server.
struct Reply {
  int code = 200;
  std::vector<std::string> lines;
  // Runs after the reply has been written to the client (used by requests
  // whose action must not cut the reply off, such as closing the host).
  std::function<void()> afterSend;

  // A text as the framework gave it (UTF-16), kept alive by `wideOwner`
  // until the reply is written. It is split into lines and converted to
  // UTF-8 piece by piece while it is sent, so a value of any size is never
  // copied whole. A reply has either this text or `lines`.
  std::u16string_view wide;
  std::shared_ptr<const void> wideOwner;

  // Replaces code and text. A text holding line breaks becomes several lines:
  // CR, LF and CR LF each end a line, a break at the very end is dropped, so
  // "a\rb", "a\nb" and "a\r\nb" all read as the lines "a" and "b", and "a\n"
  // as "a" alone (the wire cannot tell them apart).
  void Set(int newCode, std::string_view text = {});
  // The same for a UTF-16 text held by `owner`.
  void SetWide(int newCode, std::u16string_view text, std::shared_ptr<const void> owner);
  void Add(std::string line) { lines.push_back(std::move(line)); }

  // The wire form, handed to `put` in order in pieces of about 64 KiB at
  // most: the code alone, "code text", or for n lines "code-line" for all but
  // the last and "code line" for the last; CR LF after each. Stops and
  // answers false when `put` does.
  bool Write(const std::function<bool(std::string_view)>& put) const;
};

class EngineRequest {
 public:
  // `paramText` is the line after "engine" and one blank.
  EngineRequest(std::string_view paramText, ConnectionInfo conn);
  ~EngineRequest();
  // Not copied: the split pieces point into the request's own text.
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;

  // The pieces, copied (for tests).
  std::vector<std::string> Params() const;
  // Piece 0, or empty text for an empty parameter list.
  std::string_view SubCommand() const { return subCommand_; }
  const ConnectionInfo& Connection() const { return conn_; }

  // The decoded text of the last piece "name=..." (empty when absent). A
  // text holding U+0000 is refused with EngineError ('Parameter "Key" holds
  // a NUL character'): the framework's names and values end at the first
  // NUL, so "Key=a%00b" would quietly name "a" and "Value=1%002" store "1".
  // Parameters are read before anything is touched, so a refused request
  // changes nothing.
  std::string GetParamString(std::string_view name) const;
  std::string GetParamDecimal(std::string_view name) const;
  // -1 when absent, empty or not an integer; a text holding a NUL (an ID
  // such as "1%00") is refused as every parameter is.
  int32_t GetParamInteger(std::string_view name) const;
  double GetParamFloat(std::string_view name) const;
  bool GetParamBoolean(std::string_view name) const;
  // Every token joined by single blanks, undecoded.
  std::string_view GetRequestLine() const { return std::string_view(text_.data(), text_.size()); }
  // The tokens as the error text shows them: a token holding a double quote
  // or a character at or below the blank is quoted, inner quotes doubled.
  std::string QuotedTokens() const;

  Reply reply;

 private:
  // Finds the last piece called `name`: its raw value, false when none is.
  bool FindParam(std::string_view name, std::string_view* value) const;
  // Splits text_ into pieces_ at its blanks; false (and no pieces) where a
  // piece would be empty: blanks at an end or two in a row.
  bool Split();

  // The tokens joined by single blanks (the request line as logged), which
  // never changes after construction.
  std::vector<char> text_;
  // Each piece of text_ split once at its "=" signs: the name before the
  // first, the raw value between the first and the second. Offsets, so a
  // request of a few pieces keeps them in one or two cache lines.
  struct Piece {
    uint32_t begin;      // where the piece starts in text_
    uint32_t size;
    uint32_t nameSize;   // up to the first "=" (the whole piece without one)
    uint32_t valueSize;  // after the first "=" up to the second (0 without one)
  };
  std::string_view PieceText(const Piece& p) const { return {text_.data() + p.begin, p.size}; }
  std::vector<Piece> pieces_;
  std::string_view subCommand_;
  // What the last request on this thread left for the next (see the source).
  struct Spare {
    std::vector<char> text;
    std::vector<Piece> pieces;
  };
  static Spare& ThreadSpare();
  ConnectionInfo conn_;
};

// Text to double with "." as the decimal separator; false unless the whole
// text is a finite number.
bool ParseFloat(std::string_view text, double* out);

}  // namespace caldre::host
