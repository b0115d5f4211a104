// tests/spool/data_piece_test.cpp — parts of message lines too long to be
// held whole: the dot rule at the line's start only, never an end of data,
// and write failures as for whole lines.
#include "spool/transaction.h"
#include "tests/spool/spool_fixture.h"

namespace {

class DataPieces : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    List *args = listNew();
    listAdd(args, strdup("<a@b.example>"));
    session_.state = mailHandler(const_cast<char *>("MAIL"), sss_ready, &session_, args);
    listFree(args);
    ASSERT_TRUE(settle());
    ASSERT_NE(session_.message, nullptr);
    session_.state = sss_data;
    path_ = spoolPath(session_.message);
    replies();
  }
  void piece(const char *text, bool start, bool end) {
    handleDataPiece(&session_, text, start, end);
  }
  std::string body() {
    messageFlush(session_.message);
    EXPECT_TRUE(settle());
    std::string content = readFile(path_);
    return content.substr(content.find('\n') + 1);
  }
  std::string path_;
};

TEST_F(DataPieces, OnlyTheLinesFirstDotGoesAndNoPieceEndsTheData) {
  tickTime = 7000;
  piece("..first", true, false);
  piece(".", false, false);
  piece(".", false, true);
  piece(".", true, true);  // a whole "." line given as a piece: empty text
  piece("", true, true);
  EXPECT_EQ(session_.state, sss_data);
  EXPECT_EQ(session_.timeout, 7000 + 240);
  EXPECT_EQ(replies(), "");
  EXPECT_EQ(body(), ".first..\n\n\n");
}

TEST_F(DataPieces, AFailedWriteTurnsToDataErrorAndLaterPiecesAreDropped) {
  Message *message = session_.message;
  fclose(message->stream);
  message->stream = fopen("/dev/full", "w");
  ASSERT_NE(message->stream, nullptr);
  setvbuf(message->stream, nullptr, _IONBF, 0);
  session_.timeout = 0;
  piece("text", true, false);
  EXPECT_EQ(session_.state, sss_dataError);
  session_.timeout = 0;
  piece("more", false, true);  // dropped: the timeout is not even touched
  EXPECT_EQ(session_.timeout, 0);
  EXPECT_EQ(session_.state, sss_dataError);
  std::string end = ".";
  handleDataLine(&session_, end.data());
  EXPECT_EQ(replies(), "451 Requested action aborted: local error in processing\r\n");
  EXPECT_EQ(session_.state, sss_ready);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
