// Reading the service's answer to the upload, and decoding its text.
#include <gtest/gtest.h>

#include <string>

#include "fullsync/Upload.h"
#include "fullsync/UploadAnswer.h"

namespace syncora::fullsync {
namespace {

using Kind = service::HttpErrorKind;

// The rows the loopback table in upload_test.cpp does not already cover.
TEST(UploadAnswerTest, EdgesOfTheAnswerTable) {
  // Each row gives the status and body passed straight to ReadUploadAnswer and the two flags
  // expected back. By the rows, watch needs a status from 200 to 299 inclusive and a first files
  // entry whose status is exactly "ok": 299 enables it, while 199, 300 and 0, which stands for no
  // status, do not.
  const struct {
    const char* name;
    long status;
    std::string body;
    bool watch, log;
  } cases[] = {
      {"ok among other members", 200, R"({"x":1,"files":[{"status":"ok","size":3}],"y":[]})", true,
       true},
      {"204 empty", 204, "", false, true},
      {"blank text", 200, " \r\n", false, true},
      {"object then garbage", 200, R"({"files":[{"status":"ok"}]} x)", false, true},
      {"two values", 200, "1,2", false, true},
      {"bare number", 200, "42", false, false},
      {"bare string", 200, R"("ok")", false, false},
      {"null", 200, "null", false, false},
      {"files null", 200, R"({"files":null})", false, true},
      {"files a string", 200, R"({"files":"ok"})", false, true},
      {"first element a string", 200, R"({"files":["ok"]})", false, false},
      {"status a number", 200, R"({"files":[{"status":1}]})", false, true},
      {"status null", 200, R"({"files":[{"status":null}]})", false, true},
      {"status with blanks", 200, R"({"files":[{"status":" ok"}]})", false, true},
      {"status ok with 299", 299, R"({"files":[{"status":"ok"}]})", true, true},
      {"status ok with 300", 300, R"({"files":[{"status":"ok"}]})", false, false},
      {"status ok with 199", 199, R"({"files":[{"status":"ok"}]})", false, false},
      {"no status code", 0, R"({"files":[{"status":"ok"}]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload taking status and body, with no transport error involved.
    const UploadAnswer a = ReadUploadAnswer(c.status, c.body);
    EXPECT_EQ(a.enableRestoreWatch, c.watch);
    EXPECT_EQ(a.replaceLog, c.log);
  }
}

// Each listed transport failure must outweigh a 200 status and an accepted body already present in
// the result, leaving both flags false.
TEST(UploadAnswerTest, FailedUploadDecidesNothing) {
  for (Kind e : {Kind::BodyMissing, Kind::Connect, Kind::TimedOut, Kind::Tls}) {
    UploadResult r;
    r.error.kind = e;
    r.status = 200;  // whatever may have been seen before the failure
    r.body = R"({"files":[{"status":"ok"}]})";
    // The overload taking the whole UploadResult, its error included.
    const UploadAnswer a = ReadUploadAnswer(r);
    EXPECT_FALSE(a.enableRestoreWatch);
    EXPECT_FALSE(a.replaceLog);
  }
}

}  // namespace
}  // namespace syncora::fullsync
