// Several servers on one PostgreSQL database: a client logged in through one is known to the others, and
// each serves the jobs, tasks, collectors and events another created. Skips when no PostgreSQL can start.
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <dovra/fault/types.h>
#include <kitra/Http.h>
#include <kitra/Kitra.h>
#include <kitra/fault/types.h>
#include <morphel-server/Service.h>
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

// One server process's part: its own connections to the database, its service and HTTP server.
struct Host {
    explicit Host(const std::string& conninfo,
                  std::chrono::milliseconds stateCheckInterval = std::chrono::seconds(30)) {
        MorphelServer::ServiceOptions options;
        options.state = MorphelServer::NewPostgresState(conninfo);
        options.conversionTime = std::chrono::hours(1);  // the task stays queued
        options.stateCheckInterval = stateCheckInterval;
        service = std::make_unique<MorphelServer::Service>(options);
        state = options.state;
        Kitra::Http::ServerOptions serverOptions;
        serverOptions.versions = MorphelServer::Service::Versions();
        serverOptions.sessionStore = MorphelServer::NewPostgresSessionStore(
            conninfo, {std::chrono::minutes(5), std::chrono::hours(1), 2});
        server = std::make_unique<Kitra::Http::Server>(serverOptions);
        service->Attach(*server);
        server->Start();
    }
    // An adapter to this server carrying the session `key` (none when empty).
    Ref<Kitra::Http::StubAdapter> Adapter(const std::string& key = "") {
        Ref<Kitra::Http::StubAdapter> adapter(
            new Kitra::Http::StubAdapter(server->GetUrl(), "morphel.version.version4"));
        if (!key.empty()) adapter->SetSession(key);
        return adapter;
    }
    std::string Login(const std::string& locale = "en") {
        auto adapter = Adapter();
        Ref<Morphel::UserSession> session;
        Morphel::SessionManagerStub("SessionManager", adapter.Get(), nullptr)
            .Login("demo", "demo", Fundix::Optional<std::string>(locale), session);
        return adapter->GetSession();
    }
    std::shared_ptr<MorphelServer::State> state;
    std::unique_ptr<MorphelServer::Service> service;
    std::unique_ptr<Kitra::Http::Server> server;
};

std::vector<int32_t> EventKeys(Kitra::Http::StubAdapter* adapter) {
    Ref<Kitra::DataArray<Morphel::Event::Event>> page;
    Morphel::Event::EventManagerStub("EventManager", adapter, nullptr)
        .QueryEvent(Ref<Morphel::Event::EventFilterSpec>(new Morphel::Event::EventFilterSpec()).Get(), page);
    std::vector<int32_t> keys;
    for (size_t i = 0; i < page->GetLength(); ++i)
        keys.push_back(page->Get(i)->GetKey());
    return keys;
}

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
    auto toA = a.Adapter(key), toB = b.Adapter(key);
    Ref<Morphel::UserSession> current;
    Morphel::SessionManagerStub("SessionManager", toB.Get(), nullptr).GetCurrentSession(current);
    EXPECT_EQ(current->GetLocale(), "fr");
    Morphel::SessionManagerStub("SessionManager", toB.Get(), nullptr).SetLocale("de");
    Morphel::SessionManagerStub("SessionManager", toA.Get(), nullptr).GetCurrentSession(current);
    EXPECT_EQ(current->GetKey(), key);
    EXPECT_EQ(current->GetLocale(), "de");

    // A job created through B; its task and job read through A.
    Ref<Morphel::Server::Conversion::ConversionJobInfo> created;
    Morphel::Server::Conversion::ConversionManagerStub("ConversionManager", toB.Get(), nullptr)
        .CreateJob(JobSpecOfThisMachine("shared").Get(), nullptr, created);
    Ref<TaskInfo> task;
    Morphel::Task::TaskStub(created->GetActiveTask()->GetId(), toA.Get(), nullptr).GetInfo(task);
    EXPECT_EQ(task->GetKey(), created->GetActiveTask()->GetId());
    EXPECT_EQ(task->GetState(), TaskInfo::State::queued);
    Ref<Morphel::Server::Conversion::ConversionJobSpec> spec;
    Morphel::Server::Conversion::ConversionJobStub(created->GetJob()->GetId(), toA.Get(), nullptr)
        .GetSpec(spec);
    EXPECT_EQ(spec->GetName(), "shared");
    EXPECT_THROW(Morphel::Task::TaskStub("Task-999", toA.Get(), nullptr).GetInfo(task),
                 Kitra::Fault::ManagedObjectNotFound::Exception);

    // The same events through either, and a collector made through B read through A.
    auto keys = EventKeys(toA.Get());
    EXPECT_EQ(EventKeys(toB.Get()), keys);
    EXPECT_GE(keys.size(), 4u);  // two starts, the login, the job's creation
    Ref<Kitra::MoRef> collector;
    Morphel::Event::EventManagerStub("EventManager", toB.Get(), nullptr)
        .CreateCollector(Ref<Morphel::Event::EventFilterSpec>(new Morphel::Event::EventFilterSpec()).Get(),
                         collector);
    Ref<Kitra::DataArray<Morphel::Event::Event>> page;
    Morphel::Event::EventHistoryCollectorStub(collector->GetId(), toA.Get(), nullptr).ReadNext(100, page);
    EXPECT_EQ(page->GetLength(), keys.size());
    // A task collector too: served by A as what it is.
    Morphel::Task::TaskManagerStub("TaskManager", toB.Get(), nullptr)
        .CreateCollector(Ref<Morphel::Task::TaskFilterSpec>(new Morphel::Task::TaskFilterSpec()).Get(),
                         collector);
    Ref<Kitra::DataArray<TaskInfo>> tasks;
    Morphel::Task::TaskHistoryCollectorStub(collector->GetId(), toA.Get(), nullptr).ReadNext(10, tasks);
    ASSERT_EQ(tasks->GetLength(), 1u);
    EXPECT_EQ(tasks->Get(0)->GetKey(), task->GetKey());

    // A third server starting on the state fails no task another still runs.
    Host c(conninfo);
    c.state->Transact([&](MorphelServer::StateTransaction& tx) {
        EXPECT_EQ(tx.FindTask(task->GetKey())->info->GetState(), TaskInfo::State::queued);
    });

    // Logged out through B: gone for A.
    Morphel::SessionManagerStub("SessionManager", toB.Get(), nullptr).Logout();
    EXPECT_THROW(Morphel::Task::TaskStub(task->GetKey(), toA.Get(), nullptr).GetInfo(task),
                 Dovra::Fault::NotAuthenticated::Exception);

    // Two sessions an account: a third login, wherever, ends the least recently used.
    const std::string first = a.Login(), second = b.Login();
    Morphel::SessionManagerStub("SessionManager", b.Adapter(first).Get(), nullptr).GetCurrentSession(current);
    c.Login();
    EXPECT_THROW(Morphel::SessionManagerStub("SessionManager", c.Adapter(second).Get(), nullptr)
                     .GetCurrentSession(current),
                 Dovra::Fault::NotAuthenticated::Exception);
    Morphel::SessionManagerStub("SessionManager", a.Adapter(first).Get(), nullptr).GetCurrentSession(current);
    EXPECT_EQ(current->GetKey(), first);
}

// A run that comes due for two servers' schedulers at once is started by one of them only.
TEST_F(SharedState, AScheduledRunStartsOnce) {
    Host a(conninfo);
    auto to = a.Adapter(a.Login());
    auto spec = JobSpecOfThisMachine("once");
    spec->SetFirstRun(
        Fundix::System::DateTime::FromUtcMicros(Fundix::System::DateTime::Now().GetUtcMicros() + 1'500'000));
    Ref<Morphel::Server::Conversion::ConversionJobInfo> created;
    Morphel::Server::Conversion::ConversionManagerStub("ConversionManager", to.Get(), nullptr)
        .CreateJob(spec.Get(), nullptr, created);
    Host b(conninfo);  // its scheduler reads the due time at its start
    auto ran = [&] {
        return a.state->Run([&](MorphelServer::StateTransaction& tx) {
            return tx.FindJob(created->GetKey())->info->GetActiveTask() != nullptr;
        });
    };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ran() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    Ref<Morphel::Server::Conversion::ConversionJobInfo> created;
    Morphel::Server::Conversion::ConversionManagerStub("ConversionManager", a->Adapter(a->Login()).Get(),
                                                       nullptr)
        .CreateJob(JobSpecOfThisMachine("cut off").Get(), nullptr, created);
    const std::string id = created->GetActiveTask()->GetId();
    auto task = [&] {
        return b.state->Run([&](MorphelServer::StateTransaction& tx) { return *tx.FindTask(id); });
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several of b's looks
    EXPECT_EQ(task().info->GetState(), TaskInfo::State::queued);

    a.reset();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         task().info->GetState() == TaskInfo::State::queued && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto failed = task();
    ASSERT_EQ(failed.info->GetState(), TaskInfo::State::error);
    auto* fault = dynamic_cast<Morphel::Fault::CloneFault*>(failed.info->GetError());
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->GetDescription(), MorphelServer::kOrphanedTask);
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
        return state.Run([](MorphelServer::StateTransaction& tx) {
            std::vector<int32_t> keys;
            for (const auto& e : tx.SelectEvents(nullptr))
                keys.push_back(e->GetKey());
            return keys;
        });
    };
    append(*a, 3);
    EXPECT_EQ(keys(*b), (std::vector<int32_t>{1, 2, 3}));
    append(*b, 2);
    a->Transact([](MorphelServer::StateTransaction& tx) {
        EXPECT_EQ(tx.DropEvents(2, Fundix::System::DateTime::FromUtcMicros(0)), 3u);
    });
    EXPECT_EQ(keys(*b), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(keys(*a), (std::vector<int32_t>{4, 5}));

    // A work that throws leaves nothing, in the database or in a store's events.
    EXPECT_THROW(a->Transact([](MorphelServer::StateTransaction& tx) {
        Ref<Morphel::Event::Event> e(new Morphel::Event::GeneralEvent());
        e->SetCreatedTime(Fundix::System::DateTime::Now());
        tx.AppendEvent(e.Get());
        tx.NextId();
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(keys(*a), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(a->Run([](MorphelServer::StateTransaction& tx) { return tx.NextId(); }), 101);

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
    try {
        MorphelServer::NewPostgresState(conninfo);
        ADD_FAILURE() << "a newer schema was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("database " + db + " as morphel: written by a newer server"),
                  std::string::npos)
            << e.what();
    }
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
        try {
            MorphelServer::NewPostgresState(conninfo);
            ADD_FAILURE() << "connected to " << conninfo;
        } catch (const std::runtime_error& e) {
            std::string message = e.what();
            EXPECT_NE(message.find("PostgreSQL server 127.0.0.1:1 database morphel as ann"),
                      std::string::npos)
                << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        }
    }
    try {
        MorphelServer::NewPostgresState("postgresql://ann:s3cret@host:port%zz/morphel");
        ADD_FAILURE() << "a malformed string was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(MorphelServer::IsPostgresUri("postgres://db.example/morphel"));
    EXPECT_FALSE(MorphelServer::IsPostgresUri("state-postgresql://x.db"));
}

}  // namespace
