// Several servers on one PostgreSQL database (skipped when none can start): each, the program among them,
// serves the sessions, jobs, tasks, collectors and events another created.
#include <mutex>
#include <set>

#include <morphel-server/State.h>
#include <morphel/event/types.h>
#include <morphel/fault/types.h>
#include <morphel/params/types.h>
#include <morphel/server/conversion/types.h>
#include <morphel/task/types.h>
#include <morphel/types.h>

#include "Postgres.h"
#include "Support.h"

namespace {

using Fundix::Ref;
using Morphel::Task::TaskInfo;

// A client of the server at `url` carrying the session `key`.
Client WithSession(const std::string& url, const std::string& key) {
    Client c(url, "");
    c.adapter->SetSession(key);
    return c;
}

// One server process's part: its own connections to the database, its service and HTTP server.
struct Host {
    explicit Host(const std::string& conninfo,
                  std::chrono::milliseconds stateCheckInterval = std::chrono::seconds(30)) {
        MorphelServer::ServiceOptions options;
        options.state = state = MorphelServer::NewPostgresState(conninfo);
        options.conversionTime = std::chrono::hours(1);  // the task stays queued
        options.stateCheckInterval = stateCheckInterval;
        Kitra::Http::ServerOptions sessions;
        sessions.sessionStore = MorphelServer::NewPostgresSessionStore(
            conninfo, {std::chrono::minutes(5), std::chrono::hours(1), 2});
        hosted = std::make_unique<Hosted>(options, sessions);
    }
    Client With(const std::string& key) { return WithSession(hosted->Url(), key); }
    std::string Login(const std::string& locale = "en") {
        Client c(hosted->Url(), "");
        c.sessions->Login("demo", "demo", Fundix::Optional<std::string>(locale), c.session);
        return c.adapter->GetSession();
    }
    std::shared_ptr<MorphelServer::State> state;
    std::unique_ptr<Hosted> hosted;
};

// Each test on a new database of the tests' cluster.
class SharedState : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cluster.Running()) GTEST_SKIP() << cluster.Reason();
        conninfo = cluster.NewDatabase();
        ASSERT_FALSE(conninfo.empty());
    }
    TestPostgres::Cluster& cluster = TestPostgres::Cluster::Get();
    std::string conninfo;
};

TEST_F(SharedState, TwoServersServeOneClientAlternately) {
    Host a(conninfo), b(conninfo);
    // Logged in through A; the session, with the values set at login and later through B, known to both.
    const std::string key = a.Login("fr");
    Client toA = a.With(key), toB = b.With(key);
    auto current = [](Client& c) {
        return Out<Morphel::UserSession>([&](auto& r) { c.sessions->GetCurrentSession(r); });
    };
    EXPECT_EQ(current(toB)->GetLocale(), "fr");
    toB.sessions->SetLocale("de");
    EXPECT_EQ(current(toA)->GetLocale(), "de");
    // A job created through B; its task and job read through A.
    Ref<Morphel::Server::Conversion::ConversionJobInfo> created = toB.CreateJob("shared");
    auto task = [&](Client& c) {
        return Out<TaskInfo>(
            [&](auto& r) { c.Make<Morphel::Task::TaskStub>(created->GetActiveTask())->GetInfo(r); });
    };
    EXPECT_EQ(task(toA)->GetState(), TaskInfo::State::queued);
    auto spec = Out<Morphel::Server::Conversion::ConversionJobSpec>([&](auto& r) {
        toA.Make<Morphel::Server::Conversion::ConversionJobStub>(created->GetJob())->GetSpec(r);
    });
    EXPECT_EQ(spec->GetName(), "shared");
    // Collectors made through B read through A: of the events (two starts, the login, the job's creation,
    // ...), and of the tasks, served as what it is.
    Ref<Kitra::DataArray<Morphel::Event::Event>> page;
    toA.Make<Morphel::Event::EventHistoryCollectorStub>(toB.NewCollector(0).Get())->ReadNext(100, page);
    EXPECT_EQ(Keys(page.Get()), Keys(toB.Events().Get()));
    Ref<Kitra::DataArray<TaskInfo>> tasks;
    toA.Make<Morphel::Task::TaskHistoryCollectorStub>(toB.NewCollector(1).Get())->ReadNext(10, tasks);
    ASSERT_TRUE(tasks != nullptr && tasks->GetLength() == 1u);
    EXPECT_EQ(tasks->Get(0)->GetKey(), created->GetActiveTask()->GetId());
    // A third server, the program on the database's address, fails no task another still runs, and
    // serves it to the client of the others.
    Program c({"--listen", "127.0.0.1:0", "--database", cluster.Uri(conninfo)});
    ASSERT_FALSE(c.Url().empty());
    Client toC = WithSession(c.Url(), key);
    EXPECT_EQ(task(toC)->GetState(), TaskInfo::State::queued);
    // Logged out through B: gone for A.
    toB.sessions->Logout();
    ExpectFault<Dovra::Fault::NotAuthenticated>([&] { task(toA); });
    // Two sessions an account: a third login, wherever, ends the least recently used.
    const std::string first = a.Login(), second = b.Login();
    Client firstThroughA = a.With(first), firstThroughB = b.With(first), secondThroughA = a.With(second);
    current(firstThroughB);
    a.Login();
    ExpectFault<Dovra::Fault::NotAuthenticated>([&] { current(secondThroughA); });
    EXPECT_EQ(current(firstThroughA)->GetKey(), first);
}

// A run that comes due for two servers' schedulers at once is started by one of them only.
TEST_F(SharedState, AScheduledRunStartsOnce) {
    Host a(conninfo);
    auto created = Client(a.hosted->Url()).CreateJob("once", nullptr, [](auto& spec) {
        spec.SetFirstRun(InMillis(1500));
    });
    Host b(conninfo);  // its scheduler reads the due time at its start
    EXPECT_TRUE(Eventually([&] {
        return a.state->Run([&](MorphelServer::StateTransaction& tx) {
            return tx.FindJob(created->GetKey())->info->GetActiveTask() != nullptr;
        });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for a second start, were there one
    a.state->Transact([&](MorphelServer::StateTransaction& tx) {
        EXPECT_EQ(tx.TaskIds().size(), 1u);
        EXPECT_FALSE(
            tx.FindScheduledTask(created->GetScheduledTask()->GetId())->info->GetNextRunTime().IsSet());
    });
}

// A server that ends while it runs a task (its connection to the database gone with it, as with a crash)
// leaves the task to the others: the next to look fails it; none fails a task whose server lives.
TEST_F(SharedState, ATaskWhoseServerEndedIsFailedByAnother) {
    auto a = std::make_unique<Host>(conninfo);
    Host b(conninfo, std::chrono::milliseconds(50));
    auto created = a->With(a->Login()).CreateJob("cut off");
    const std::string id = created->GetActiveTask()->GetId();
    auto task = [&] {
        return b.state->Run([&](MorphelServer::StateTransaction& tx) { return *tx.FindTask(id); });
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several of b's looks
    EXPECT_EQ(task().info->GetState(), TaskInfo::State::queued);

    a.reset();
    Eventually([&] { return task().info->GetState() != TaskInfo::State::queued; });
    auto failed = task();
    EXPECT_EQ(failed.info->GetState(), TaskInfo::State::error);
    auto* fault = dynamic_cast<Morphel::Fault::CloneFault*>(failed.info->GetError());
    EXPECT_EQ(fault != nullptr ? fault->GetDescription() : "", MorphelServer::kOrphanedTask);
    b.state->Transact([&](MorphelServer::StateTransaction& tx) {
        auto job = tx.FindJob(created->GetKey());
        EXPECT_EQ(job->info->GetActiveTask(), nullptr);
        EXPECT_EQ(job->info->GetNumConsecutiveErrors(), 1);
        EXPECT_TRUE(tx.OrphanedTasks().empty());
    });
}

// Two processes' stores on one database, each with threads of its own: no number is handed out twice, and
// each sees the events the other appended and dropped.
TEST_F(SharedState, StoresOnOneDatabaseNumberOnceAndSeeEachOthersEvents) {
    std::shared_ptr<MorphelServer::State> a = MorphelServer::NewPostgresState(conninfo);
    EXPECT_FALSE(a->OpenElsewhere());
    std::shared_ptr<MorphelServer::State> b = MorphelServer::NewPostgresState(conninfo);
    EXPECT_TRUE(a->OpenElsewhere());
    EXPECT_TRUE(b->OpenElsewhere());

    std::mutex mutex;
    std::set<int64_t> ids;
    std::vector<std::thread> threads;
    for (auto* state : {a.get(), b.get(), a.get(), b.get()})
        threads.emplace_back([&, state] {
            for (int i = 0; i < 25; ++i) {
                int64_t id = state->Run([](MorphelServer::StateTransaction& tx) {
                    tx.SetMaxTask(tx.GetMaxTask() + 1);  // read, then written: no update lost
                    return tx.NextId();
                });
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_TRUE(ids.insert(id).second) << id;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(*ids.rbegin(), 100);
    EXPECT_EQ(b->Run([](MorphelServer::StateTransaction& tx) { return tx.GetMaxTask(); }), 200);

    auto append = [](MorphelServer::State& state, int n) {
        state.Transact([&](MorphelServer::StateTransaction& tx) {
            for (int i = 0; i < n; ++i) {
                Ref<Morphel::Event::Event> e(new Morphel::Event::GeneralEvent());
                e->SetCreatedTime(Fundix::System::DateTime::Now());
                tx.AppendEvent(e.Get());
            }
        });
    };
    auto keys = [](MorphelServer::State& state) {
        return state.Run([](MorphelServer::StateTransaction& tx) { return Keys(tx.SelectEvents(nullptr)); });
    };
    append(*a, 3);
    EXPECT_EQ(keys(*b), (std::vector<int32_t>{1, 2, 3}));
    append(*b, 2);
    a->Transact([](MorphelServer::StateTransaction& tx) {
        EXPECT_EQ(tx.DropEvents(2, Fundix::System::DateTime::FromUtcMicros(0)), 3u);
    });
    EXPECT_EQ(keys(*b), (std::vector<int32_t>{4, 5}));
    // Connections lost (the database server restarted): made again, with their locks.
    auto sessions = MorphelServer::NewPostgresSessionStore(conninfo, {});
    std::vector<Ref<Kitra::Http::Session>> ended;
    sessions->Add(Ref<Kitra::Http::Session>(new Kitra::Http::Session("k", "ann")), ended);
    ASSERT_TRUE(
        cluster.Run("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                    conninfo.substr(conninfo.rfind('=') + 1) + "'"));
    append(*a, 1);
    EXPECT_EQ(keys(*b), (std::vector<int32_t>{4, 5, 6}));
    EXPECT_TRUE(a->OpenElsewhere());
    EXPECT_NE(sessions->Find("k", ended), nullptr);
    // A database a newer server wrote is refused, naming the server.
    const std::string db = conninfo.substr(conninfo.rfind('=') + 1);
    ASSERT_TRUE(cluster.Run(db, "UPDATE schemaVersion SET version = 99"));
    ExpectFailure([&] { MorphelServer::NewPostgresState(conninfo); },
                  "database " + db + " as morphel: written by a newer server");
}

// A session expires for every server: unused for longer than one allows, or older than it allows.
TEST_F(SharedState, SessionsExpireByTheLimitsOfTheStoreThatLooks) {
    MorphelServer::NewPostgresState(conninfo);  // the tables
    using namespace std::chrono_literals;
    auto lasting = MorphelServer::NewPostgresSessionStore(conninfo, {1h, 1h, 4});
    auto idle = MorphelServer::NewPostgresSessionStore(conninfo, {1ms, 1h, 4});
    auto old = MorphelServer::NewPostgresSessionStore(conninfo, {1h, 1ms, 4});
    std::vector<Ref<Kitra::Http::Session>> ended;
    for (auto* expiring : {idle.get(), old.get()})
        EXPECT_EQ(expiring->Find("none", ended), nullptr);  // swept: the next sweep a second away
    for (auto* expiring : {idle.get(), old.get()}) {
        Ref<Kitra::Http::Session> session(
            new Kitra::Http::Session(expiring == idle.get() ? "k1" : "k2", "ann"));
        lasting->Add(session, ended);
        std::this_thread::sleep_for(5ms);
        ASSERT_NE(lasting->Find(session->GetKey(), ended), nullptr);  // touched: used now
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(expiring->Find(session->GetKey(), ended), nullptr);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]->GetUserName(), "ann");
        EXPECT_EQ(lasting->Find(session->GetKey(), ended), nullptr);
        ended.clear();
    }
}

// An unreachable server is named, its password never.
TEST(PostgresStore, AConnectionFailureNamesTheServerAndHidesThePassword) {
    for (const char* conninfo : {"postgresql://ann:s3cret@127.0.0.1:1/morphel?connect_timeout=2",
                                 "host=127.0.0.1 port=1 user=ann password=s3cret dbname=morphel"}) {
        std::string message = Failure([&] { MorphelServer::NewPostgresState(conninfo); });
        EXPECT_NE(message.find("PostgreSQL server 127.0.0.1:1 database morphel as ann"), std::string::npos)
            << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
    std::string malformed =
        Failure([] { MorphelServer::NewPostgresState("postgresql://ann:s3cret@host:port%zz/morphel"); });
    EXPECT_EQ(malformed.find("s3cret"), std::string::npos) << malformed;
    EXPECT_TRUE(MorphelServer::IsPostgresUri("postgres://db.example/morphel"));
    EXPECT_FALSE(MorphelServer::IsPostgresUri("state-postgresql://x.db"));
}

}  // namespace
