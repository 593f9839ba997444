/*
 * Drives the web API base class through a small subclass and checks the order of its side effects
 * in the fakes' event log. Serve builds a request for alice, runs the adapter with a body supplied
 * by the test, and turns the response into an answer event. Settings on platform() must be made
 * before Serve, and a test that serves several times resets the fakes in between, or events of the
 * earlier round would be compared too.
 */
#include "module_harness.h"
#include "velbo_webapi.h"

#include <functional>

namespace {

using harness::ModuleTest;

// Records "process" before it calls the body, which shows where Process falls among the platform
// calls. The body receives the adapter itself, so it can call the setters at the point where a
// real API method would.
class RecordingAdapter final : public Tarnel::FileWebAPI {
public:
    RecordingAdapter(ZUVO::APIRequest* apiRequest, ZUVO::APIResponse* apiResponse,
                     std::function<void(RecordingAdapter&)> body)
        : FileWebAPI(apiRequest, apiResponse), body_(std::move(body)) {}
    ~RecordingAdapter() = default;

    void Process() override {
        fakes::Record("process");
        body_(*this);
    }

private:
    std::function<void(RecordingAdapter&)> body_;
};

// The answer is recorded after the adapter's last event.
harness::Answer Serve(const std::function<void(RecordingAdapter&)>& body) {
    ZUVO::APIRequest request("Any.API", 1, "any", "alice", "s", Json::Value(Json::objectValue));
    ZUVO::APIResponse response;
    {
        // The block destroys the adapter before AnswerOf runs, so an umask restore left to the
        // destructor still comes ahead of the answer in the log.
        RecordingAdapter adapter(&request, &response, body);
        adapter.Run();
    }
    return harness::AnswerOf(response);
}

class AdapterTest : public ModuleTest {};

TEST_F(AdapterTest, SwitchesIdentityThenProcessesThenAnswersOnceThenRestoresUmask) {
    // Both zero and a positive result count as a successful switch; the next test covers -1.
    for (const int ugid : {0, 5}) {
        fakes::ResetPlatformFakes();
        platform().support.ugidResults = {ugid};
        Serve([](RecordingAdapter&) {});
        EXPECT_EQ(fakes::RecordedEvents(),
                  (std::vector<std::string>{"umask.set", "ugid null alice", "process",
                                            "umask.restore 027", "response 0 null"}))
            << "ugid result " << ugid;
    }
}

TEST_F(AdapterTest, FailedIdentitySwitchAnswersLibraryCodeWithoutProcessing) {
    // The fake hands out -1 for the identity switch and 1002 as the library's last error, and the
    // answer must carry that 1002.
    platform().support.ugidResults = {-1};
    platform().support.lastError = 1002;
    Serve([](RecordingAdapter&) {});
    EXPECT_FALSE(fakes::HasEvent("process"));
    EXPECT_EQ(fakes::EventsWithPrefix("response "), std::vector<std::string>{"response 1002 null"});
    const std::vector<std::string> logs = harness::LogLines();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("velbo_webapi.cpp Failed to set UGID, ", 0), 0u) << logs[0];
    EXPECT_TRUE(fakes::HasEvent("umask.restore 027"));
}

TEST_F(AdapterTest, LastRecordingWins) {
    struct Case {
        const char* name;
        std::function<void(RecordingAdapter&)> body;
        const char* expected;
    };
    // Each setter replaces what the one before it left. An error after data drops the data, so the
    // answer is 418 with null; data after an error puts the code back to 0.
    const std::vector<Case> cases = {
        {"nothing recorded", [](RecordingAdapter&) {}, "response 0 null"},
        {"data then error",
         [](RecordingAdapter& a) {
             Json::Value data("x");
             a.SetResponse(data);
             a.SetError(418);
         },
         "response 418 null"},
        {"error then data",
         [](RecordingAdapter& a) {
             a.SetError(418);
             Json::Value data(Json::objectValue);
             data["k"] = 1;
             a.SetResponse(data);
         },
         "response 0 {\"k\":1}"},
        {"file error",
         [](RecordingAdapter& a) {
             // The first code becomes the answer's own, the last one goes into the entry beside
             // the path.
             a.SetFileError(401, "/v/f", 418);
             EXPECT_EQ(a.GetError(), 401);
         },
         "response 401 [{\"code\":418,\"path\":\"/v/f\"}]"},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Serve(c.body);
        EXPECT_EQ(fakes::EventsWithPrefix("response "), std::vector<std::string>{c.expected})
            << c.name;
    }
}

TEST_F(AdapterTest, ParseFileErrorOverwritesCodeAndPathOnly) {
    Serve([](RecordingAdapter& a) {
        Json::Value target(Json::objectValue);
        target["code"] = 1;
        target["path"] = "old";
        target["other"] = true;
        a.ParseFileError("/new", 7, target);
        // "other" must survive the call. jsoncpp keeps object members in key order, so the text is
        // the same however the members were added.
        EXPECT_EQ(fakes::CompactJson(target), "{\"code\":7,\"other\":true,\"path\":\"/new\"}");
        EXPECT_EQ(a.ParseErrnoToError(2, "/p", "open"), 1010);
    });
}

TEST_F(AdapterTest, AdapterNeverRunRestoresUmaskExactlyOnce) {
    {
        // Without Run there is no identity switch and no "process" event, yet the umask set on
        // construction must be put back when the adapter goes out of scope.
        ZUVO::APIRequest request("Any.API", 1, "any", "alice", "s", Json::Value());
        ZUVO::APIResponse response;
        RecordingAdapter adapter(&request, &response, [](RecordingAdapter&) {});
    }
    EXPECT_EQ(fakes::RecordedEvents(),
              (std::vector<std::string>{"umask.set", "umask.restore 027"}));
}

}  // namespace
