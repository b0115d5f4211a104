// tests/session/long_line_test.cpp — lines longer than kMaxLine: the data
// file gets the bytes that whole-line framing would give, command lines are
// answered "500 Line too long.", and the pending text stays bounded.
#include <cstring>

#include "tests/session/session_fixture.h"

namespace {

using LongLines = SessionTest;

const char kTooLong[] = "500 Line too long.\r\n";

// `size` bytes of text without CR or LF; dots inside it are plain text.
std::string text(size_t size, char seed = 'a') {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i)
    out += (i % 7 == 3) ? '.' : static_cast<char>(seed + i % 23);
  out.resize(size);
  return out;
}

// Cuts `stream` into chunks of `size` bytes (the last one shorter).
std::vector<std::string> chunked(const std::string &stream, size_t size) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += size)
    chunks.push_back(stream.substr(at, size));
  return chunks;
}

std::vector<std::string> concat(std::vector<std::string> a,
                                const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What waits in `partial` never exceeds a line of kMaxLine and its CR.
void expectBounded(Client &client, const std::string &where) {
  const char *partial = client.session->partial;
  EXPECT_TRUE(partial == nullptr || strlen(partial) <= kMaxLine + 1)
      << where << ": " << strlen(partial) << " bytes pending";
}

// The chunk sizes used are odd, so that no boundary falls on a neat place;
// the service hands over at most 64 KiB at a time.
TEST_F(LongLines, DataLinesBeyondTheBoundAreWrittenExactly) {
  const std::string big = text(200 * 1024);
  const std::string mid = text(kMaxLine + 1, 'A');
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::string lines;  // what the data file must hold
  };
  const Case cases[] = {
      {"dot at the start, odd chunks",
       chunked("before\r\n." + big + "\r\nafter\r\n", 4093),
       "before\n" + big + "\nafter\n"},
      {"two dots at the start", chunked(".." + big + "\r\n", 65536), "." + big + "\n"},
      {"CR LF split across chunks", concat(chunked(big + "\r", 7919), {"\nnext\r\n"}),
       big + "\nnext\n"},
      // A CR that ends a chunk goes when the next chunk brings a line feed,
      // and stays when it does not: as with a line framed whole.
      {"CR then text with the line feed", concat(chunked(big + "\r", 8191), {"tail\r\n"}),
       big + "tail\n"},
      {"CR then text without the line feed",
       concat(chunked(big + "\r", 8191), {"more", "\r\n"}), big + "\rmore\n"},
      {"CR inside and at a chunk end",
       {mid + "x\ry\r", "z\r", "\r\n"},
       mid + "x\ry\rz\n"},
      {"a dot as the last piece is no end", {mid, ".", "\r\n"}, mid + ".\n"},
      {"a dot after a bare CR is no end", {mid + "\r", ".\r\n"}, mid + ".\n"},
      {"exactly kMaxLine", {"." + mid.substr(2), "\r", "\n"}, mid.substr(2) + "\n"},
      {"one chunk holds it all", {"x\r\n." + big + "\r\ny\r\n"}, "x\n" + big + "\ny\n"},
      {"long line behind a waiting line", {"x\r\n." + big, "\r\n"}, "x\n" + big + "\n"},
  };
  for (const Case &c : cases) {
    Client &client = inTransaction();
    client.send("DATA\r\n");
    client.replies();
    size_t index = 0;
    for (const std::string &chunk : c.chunks) {
      client.send(chunk);
      expectBounded(client, std::string(c.name) + " #" + std::to_string(index));
      ++index;
    }
    EXPECT_EQ(client.state(), sss_data) << c.name;
    EXPECT_EQ(client.replies(), "") << c.name;
    std::string got = dataLines(client);
    EXPECT_EQ(got.size(), c.lines.size()) << c.name;
    EXPECT_TRUE(got == c.lines) << c.name;
    EXPECT_FALSE(client.session->lineTooLong) << c.name;
    EXPECT_EQ(client.session->partial, nullptr) << c.name;
  }
}

// After a write failure the long line is dropped like any other line, and
// the "." still ends the data with the refusal.
TEST_F(LongLines, LongLineAfterAWriteFailureIsDropped) {
  Client &client = inTransaction();
  client.send("DATA\r\n");
  client.replies();
  Message *message = connDataMessage(client.session);
  std::string path = spoolPath(message);
  fclose(message->stream);
  message->stream = fopen("/dev/full", "w");
  ASSERT_NE(message->stream, nullptr);
  setvbuf(message->stream, nullptr, _IONBF, 0);

  client.send("lost\r\n");
  ASSERT_EQ(client.state(), sss_dataError);
  for (const std::string &chunk : chunked(text(200000) + "\r", 9973)) {
    client.send(chunk);
    expectBounded(client, "dropping");
  }
  client.send("\n.\r\n");
  EXPECT_EQ(client.replies(),
            "451 Requested action aborted: local error in processing\r\n");
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_FALSE(std::filesystem::exists(path));
  client.send("NOOP\r\n");
  EXPECT_EQ(client.replies(), "250 OK\r\n");
}

TEST_F(LongLines, CommandLineTooLongIsAnsweredOnceAndNotDispatched) {
  Client &client = connect();
  client.send("HELO client\r\n");
  client.replies();
  const std::string line = "MAIL FROM:<" + text(1024 * 1024) + ">";
  for (const std::string &chunk : chunked(line + "\r", 8191)) {
    client.send(chunk);
    EXPECT_EQ(client.replies(), "");
    expectBounded(client, "command");
  }
  EXPECT_EQ(client.session->partial, nullptr);  // nothing of it is kept
  client.send("\nNOOP\r\n");
  EXPECT_EQ(client.replies(), std::string(kTooLong) + "250 OK\r\n");
  EXPECT_EQ(client.state(), sss_ready);  // the MAIL was not dispatched
  EXPECT_EQ(client.session->message, nullptr);
  EXPECT_STREQ(client.session->lastLine, "NOOP");

  // Its lastLine was its first 256 bytes, until the next line replaced it.
  client.send(line.substr(0, 70000));
  client.send(line.substr(70000, 1000) + "\r\n");
  EXPECT_EQ(client.replies(), kTooLong);
  EXPECT_EQ(std::string(client.session->lastLine), line.substr(0, 256));
  client.send("QUIT\r\n");
  EXPECT_TRUE(client.conn.terminated);
}

// The bound is on the text: a line of kMaxLine bytes is dispatched, one more
// byte is too long, however the chunks fall.
TEST_F(LongLines, TheBoundIsExact) {
  const std::string pad(kMaxLine - 5, 'x');
  struct Case {
    std::vector<std::string> chunks;
    const char *reply;
  };
  const Case cases[] = {
      {{"NOOP " + pad + "\r\n"}, "250 OK\r\n"},
      {{"NOOP ", pad, "\r", "\n"}, "250 OK\r\n"},
      {{"NOOP " + pad.substr(0, 1000), pad.substr(1000) + "\r\n"}, "250 OK\r\n"},
      {{"NOOP " + pad + "y\r\n"}, kTooLong},
      {{"NOOP ", pad + "y", "\r\n"}, kTooLong},
      {{"NOOP " + pad.substr(0, 1000), pad.substr(1000) + "y\r\n"}, kTooLong},
      // Behind another line, in a chunk beyond 64 KiB.
      {{"NOOP\r\nNOOP " + pad + "yy", "zz\r\n"}, "250 OK\r\n500 Line too long.\r\n"},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    for (const std::string &chunk : c.chunks) client.send(chunk);
    EXPECT_EQ(client.replies(), c.reply) << c.chunks.size();
    EXPECT_EQ(client.session->partial, nullptr);
    EXPECT_FALSE(client.session->lineTooLong);
  }
}

}  // namespace
