// The module served by the real host as "nobody", on real files, with the
// real openssl, worker processes and signals.
#include "e2e_fixture.h"
#include "proc_scan.h"
#include "reference_md5.h"
#include "wait_until.h"

#include <json/writer.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace e2e {
namespace {

bool WaitFor(const std::function<bool()>& condition) {
    return testkit::WaitUntil(condition, std::chrono::seconds(30));
}

// Wraps a path in a one-line JSON array, so /files/a,b,c.txt becomes ["/files/a,b,c.txt"]. Sent
// plainly, a path with commas would be taken for several files, which "start" refuses.
std::string Quoted(const std::string& path) {
    Json::Value list(Json::arrayValue);
    list.append(path);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, list);
}

TEST_F(Md5EndToEnd, DigestEqualsOpensslForAwkwardFiles) {
    // Each folder name stays below the usual limit of 255 bytes for one name, while the relative
    // path as a whole comes to 1013 characters.
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                             std::string(200, 'f') + "/" + std::string(200, 'g') + "/" +
                             std::string(200, 'h') + "/long.bin";
    std::string large(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The bytes depend on their position (0 at index 0, 187 at index 1), so a block that is
        // lost or read twice shows in the digest. The content is the same in every run.
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    struct Case {
        std::string name;
        std::string content;
        int version;
        bool asArray;
    };
    // Versions 1 and 2 are both served, and the name with commas is the one that needs the array
    // form.
    const std::vector<Case> cases = {
        {"empty.txt", "", 1, false},
        {"large.bin", large, 1, false},
        {"with spaces in it.txt", "spaces", 1, false},
        {"1 + 1 = 2.txt", "equation", 2, false},
        {"a,b,c.txt", "commas", 2, true},
        {"line\nbreak.txt", "newline", 1, false},
        {deep, "deep", 2, false},
    };
    for (const Case& c : cases) {
        // The file is made and checked by its real path, but requested by its path within the
        // share.
        const std::string real = Tree().MakeFile(c.name, c.content);
        const std::string requested = "/files/" + c.name;
        const Json::Value envelope =
            StartAndWait(c.asArray ? Quoted(requested) : requested, c.version);
        EXPECT_EQ(envelope.get("success", false).asBool(), true) << c.name;
        EXPECT_EQ(envelope["data"].get("md5", "").asString(), testkit::ReferenceMd5(real))
            << c.name;
        EXPECT_FALSE(envelope["data"].isMember("errors")) << c.name;
    }
    EXPECT_GT(Tree().ShareDir().size() + deep.size(), 1000u);
}

// The tool is frozen with SIGSTOP so that its read offset stands still and can be compared exactly
// with the progress that "status" reports.
TEST_F(Md5EndToEnd, StatusTellsHowFarTheToolHasReadALargeFile) {
    // Sparse: long enough to read for the tool to be caught halfway, without the disk space.
    const long long size = 2LL << 30;
    const std::string real = Tree().MakeFile("large-sparse.bin", "");
    ASSERT_EQ(truncate(real.c_str(), size), 0);
    const Answer started = Request("start", {"file_path=/files/large-sparse.bin"});
    const std::string taskId = started.envelope["data"].get("taskid", "").asString();
    ASSERT_FALSE(taskId.empty()) << started.run.out << started.run.err;

    int tool = -1;
    // The offset has to be above 0 before the stop, or the test could freeze a tool that has not
    // read anything yet.
    ASSERT_TRUE(WaitFor([&] {
        tool = FindToolReading(real);
        return tool > 0 && testkit::StandardInputOffsetOf(tool) > 0;
    }));
    ASSERT_EQ(kill(tool, SIGSTOP), 0);
    // The signal takes effect some time after kill returns. Only in state T does the offset no
    // longer move, so it must not be read earlier.
    ASSERT_TRUE(WaitFor([&] {
        const auto entry = testkit::ProcessEntry(tool);
        return entry && entry->state == 'T';
    })) << "the tool finished before it was stopped";
    const long long read = testkit::StandardInputOffsetOf(tool);
    ASSERT_LT(read, size) << "the tool finished before it was stopped";

    const Answer stopped = Request("status", {"taskid=" + taskId});
    const Json::Value progress = stopped.data()["progress"];
    EXPECT_EQ(stopped.data()["finished"], false) << stopped.run.out;
    EXPECT_EQ(progress["done"].asInt64(), read) << stopped.run.out;
    EXPECT_EQ(progress["total"].asInt64(), size) << stopped.run.out;
    EXPECT_EQ(Request("status", {"taskid=" + taskId}).run.out, stopped.run.out)
        << "the progress of a stopped tool stays";

    // Without this the tool would stay frozen and the wait below would run into its time limit.
    ASSERT_EQ(kill(tool, SIGCONT), 0);
    const Json::Value finished = WaitForResult(taskId);
    EXPECT_EQ(finished["data"].get("md5", "").asString(), testkit::ReferenceMd5(real)) << finished;
    EXPECT_FALSE(finished["data"].isMember("progress")) << finished;
    unlink(real.c_str());
}

TEST_F(Md5EndToEnd, UnreadableFileFinishesWithAnError) {
    const std::string real = Tree().MakeFile("root-only.txt", "hidden");
    // Root owns the file, so nobody can list it but not read it. The start is therefore accepted,
    // and the failure appears only in the result of the task.
    chmod(real.c_str(), 0600);
    const Json::Value envelope = StartAndWait("/files/root-only.txt");
    ASSERT_TRUE(envelope["data"].isObject()) << envelope;
    EXPECT_EQ(envelope["data"]["finished"], true);
    ASSERT_EQ(envelope["data"]["errors"].size(), 1u) << envelope;
    EXPECT_EQ(envelope["data"]["errors"][0]["code"], 401);
    // The error names the real path on disk, not the share path that was requested.
    EXPECT_EQ(envelope["data"]["errors"][0]["path"], real);
    EXPECT_FALSE(envelope["data"].isMember("md5"));
}

TEST_F(Md5EndToEnd, RefusedStarts) {
    Tree().MakeFile("one.txt", "1");
    Tree().MakeFile("two.txt", "2");
    struct Case {
        std::vector<std::string> params;
        int code;
        std::string log;
    };
    // These fail in "start" itself, before there is a task. The secret file is readable by its
    // mode, yet the share refuses it with 407. Reaching it through ".." ends earlier, with 1005,
    // because the path is not resolved at all. Two paths joined by a comma count as two files.
    const std::vector<Case> cases = {
        {{"file_path=/private/secret.txt"}, 407, "No privilege to list path /private/secret.txt"},
        {{"file_path=/files/missing.txt"}, 418, ""},
        {{"file_path=/files/one.txt,/files/two.txt"}, 101, "Should not specify more than one"},
        {{}, 101, "Bad parameter"},
        {{"file_path=/files/../private/secret.txt"}, 1005, "Failed to get path info"},
    };
    for (const Case& c : cases) {
        const Answer result = Request("start", c.params);
        EXPECT_EQ(result.envelope["success"], false) << result.run.out;
        EXPECT_EQ(result.envelope["error"]["code"], c.code) << result.run.out;
        // Cases without a log text check the code alone.
        if (!c.log.empty()) {
            EXPECT_NE(result.run.err.find("ZUVO.Tarnel.MD5.cpp:"), std::string::npos)
                << result.run.err;
            EXPECT_NE(result.run.err.find(c.log), std::string::npos) << result.run.err;
        }
    }
}

TEST_F(Md5EndToEnd, StopEndsARunningWorkerAndItsTool) {
    const std::string fifo = Tree().MakeFifo("never.fifo");
    // A writer that never finishes: the tool reads what it wrote, then waits for more.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "partial", 7), 7);
    const Answer started = Request("start", {"file_path=/files/never.fifo"});
    const std::string taskId = started.envelope["data"].get("taskid", "").asString();
    ASSERT_FALSE(taskId.empty()) << started.run.out << started.run.err;

    int tool = -1;
    ASSERT_TRUE(WaitFor([&] {
        tool = FindToolReading(fifo);
        return tool > 0;
    }));
    const int group = ProcessGroupOf(tool);
    // Guards the group checks below against -1, which ProcessGroupOf returns for a process that is
    // gone.
    ASSERT_GT(group, 1);
    // With worker and tool in one group, a single signal to the group can reach both.
    EXPECT_EQ(group, WorkerOf(taskId)) << "the worker leads the tool's group";
    EXPECT_TRUE(testkit::GroupRuns(group));

    const Answer running = Request("status", {"taskid=" + taskId});
    // A FIFO has no size to measure against, and the answer carries no "progress", unlike that for
    // a large regular file.
    EXPECT_EQ(running.run.out, "{\"success\":true,\"data\":{\"finished\":false}}\n");

    const Answer stopped = Request("stop", {"taskid=" + taskId});
    EXPECT_EQ(stopped.run.out, "{\"success\":true,\"data\":null}\n") << stopped.run.err;
    // The answer to "stop" may come before the processes are gone, so their end is awaited.
    EXPECT_TRUE(WaitFor([&] { return !testkit::GroupRuns(group); }))
        << "worker group " << group << " still has processes";

    const Answer after = Request("status", {"taskid=" + taskId});
    EXPECT_EQ(after.envelope["error"]["code"], 599) << after.run.out;
    // Closed only after the group has ended: an earlier close would give the tool its end of file,
    // and it would finish without being stopped.
    close(writer);
    unlink(fifo.c_str());
}

TEST_F(Md5EndToEnd, StopRightAfterStartCatchesTheWorkerWhereverItIs) {
    const std::string fifo = Tree().MakeFifo("early.fifo");
    // No writer is open during the rounds, so a worker that gets as far as opening the FIFO for
    // reading waits there. Repeating the round lets the stop meet workers at different points of
    // their start.
    for (int round = 0; round < 5; ++round) {
        const Answer started = Request("start", {"file_path=/files/early.fifo"});
        const std::string taskId = started.envelope["data"].get("taskid", "").asString();
        ASSERT_FALSE(taskId.empty()) << started.run.out << started.run.err;
        // Read before the stop, because the record that holds the pid is gone afterwards.
        const int worker = WorkerOf(taskId);
        ASSERT_GT(worker, 1);
        EXPECT_EQ(Request("stop", {"taskid=" + taskId}).run.out,
                  "{\"success\":true,\"data\":null}\n");
        EXPECT_EQ(Request("status", {"taskid=" + taskId}).envelope["error"]["code"], 599);
        EXPECT_TRUE(WaitFor([&] { return !testkit::GroupRuns(worker); }))
            << "round " << round << ": the worker outlived the stop";
    }
    // A worker that slipped past the signal would start its tool once a writer came.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Gives a released worker time to start its tool, since the check below would otherwise pass
    // too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(FindToolReading(fifo), 0);
    close(writer);
    unlink(fifo.c_str());
}

TEST_F(Md5EndToEnd, StopOfAFinishedTaskRemovesIt) {
    Tree().MakeFile("done.txt", "done");
    const Answer started = Request("start", {"file_path=/files/done.txt"});
    const std::string taskId = started.envelope["data"].get("taskid", "").asString();
    // The task must have finished before the stop, or this would test the stop of a running worker
    // again.
    ASSERT_TRUE(WaitFor([&] {
        return Request("status", {"taskid=" + taskId})
            .envelope["data"]
            .get("finished", false)
            .asBool();
    }));
    // The answer is the same as for a running task, and the result is removed with the task:
    // "status" then gives 599, as for an id that was never issued.
    EXPECT_EQ(Request("stop", {"taskid=" + taskId}).run.out, "{\"success\":true,\"data\":null}\n");
    EXPECT_EQ(Request("status", {"taskid=" + taskId}).envelope["error"]["code"], 599);
}

TEST_F(Md5EndToEnd, StatusAndStopWithoutAUsableTaskid) {
    for (const int version : {1, 2}) {
        // A missing parameter is an error of the request, 101, for both methods.
        EXPECT_EQ(Request("status", {}, version).envelope["error"]["code"], 101);
        EXPECT_EQ(Request("stop", {}, version).envelope["error"]["code"], 101);
        // An id that names no task is treated differently by the two methods, whether it is well
        // formed or tries to climb out of the folder. "status" answers 599, while "stop" reports
        // success, so stopping twice does no harm.
        for (const char* id :
             {"taskid=0123456789abcdef0123456789abcdef", "taskid=../../etc", "taskid="}) {
            EXPECT_EQ(Request("status", {id}, version).envelope["error"]["code"], 599) << id;
            EXPECT_EQ(Request("stop", {id}, version).run.out, "{\"success\":true,\"data\":null}\n")
                << id;
        }
    }
}

}  // namespace
}  // namespace e2e
