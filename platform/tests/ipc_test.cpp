/*
 * Drives both ends of the local message channel against each other and checks who is let in. The
 * sockets live under the fixture's scratch directory, which XDG_RUNTIME_DIR points to, as
 * tessarine/srv/p for the names srv and p. A server end is opened first, a client connects, and
 * the server then picks it up with WaitForClient; the kernel queues the connection, so one thread
 * can do all three. The later tests tamper with links, owners and modes between these steps, and
 * use a child process where the other end has to belong to another user.
 */
#include "platform/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

class IpcTest : public ::testing::Test {
protected:
  // Declared before Runtime, whose initialiser reads its path; members are destroyed in reverse,
  // so the directory also outlives the variable that points to it.
  ScratchDir Scratch;
  ScopedEnv Runtime{"XDG_RUNTIME_DIR", Scratch.Path.c_str()};

  static mode_t ModeOf(const std::string& path) {
    // lstat looks at the entry itself, not at what a link points to.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// The server end answers every message with its bytes reversed until the
// client goes; run on a thread of the test.
void EchoReversed(IpcServerEnd& server, int* received) {
  if (!server.WaitForClient(10000)) return;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const int64_t n = server.Receive(buffer.data(), buffer.size(), 10000);
    // Ends on a time-out (0), a message longer than the buffer (-1) and a client that has gone
    // (-2) alike.
    if (n <= 0) return;
    ++*received;
    std::vector<uint8_t> reply(buffer.begin(), buffer.begin() + n);
    std::reverse(reply.begin(), reply.end());
    server.Send(reply.data(), reply.size());
  }
}

TEST_F(IpcTest, CarriesMessagesWholeAndGrowsTheReplyBuffer) {
  IpcServerEnd server;
  server.Open("srv", "BrenmoxServer");
  EXPECT_EQ(server.GetPath(), Scratch.Path + "/tessarine/srv/BrenmoxServer");
  EXPECT_EQ(ModeOf(Scratch.Path + "/tessarine"), 0700u);
  EXPECT_EQ(ModeOf(Scratch.Path + "/tessarine/srv"), 0700u);
  EXPECT_EQ(ModeOf(server.GetPath()), 0600u);
  int received = 0;
  std::thread thread(EchoReversed, std::ref(server), &received);
  {
    // The client ends with this block, before the join, so that the thread sees it go and leaves
    // its loop. Only after the join is the plain counter read.
    IpcClient client;
    client.Connect("srv", "BrenmoxServer");
    // Room for the replies of 1 and 3 bytes, too small for those of 8192 and 300000, so Receive
    // has to enlarge it.
    std::vector<uint8_t> reply(4);
    for (const std::size_t size : {std::size_t(1), std::size_t(3), std::size_t(8192), std::size_t(300000)}) {
      std::vector<uint8_t> message(size);
      for (std::size_t i = 0; i < size; ++i) message[i] = uint8_t(i * 7 + size);
      client.Send(message.data(), message.size());
      const std::size_t n = client.Receive(reply);
      ASSERT_EQ(n, size);
      EXPECT_TRUE(std::equal(message.rbegin(), message.rend(), reply.begin()));
    }
  }
  thread.join();
  EXPECT_EQ(received, 4);
}

TEST_F(IpcTest, SilentServerTimesOutAndClosedServerGivesNoReply) {
  IpcServerEnd server;
  server.Open("srv", "p");
  IpcClient client;
  client.SetTimeout(30);
  client.Connect("srv", "p");
  ASSERT_TRUE(server.WaitForClient(5000));
  const char byte = 1;
  client.Send(&byte, 1);
  std::vector<uint8_t> reply;
  try {
    client.Receive(reply);
    FAIL() << "no time-out";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Timeout while waiting for response");
  }
  // A closed connection gives 0 where a silent one throws. The longer limit keeps a time-out from
  // being the outcome here.
  server.DropClient();
  client.SetTimeout(5000);
  EXPECT_EQ(client.Receive(reply), 0u);
}

TEST_F(IpcTest, ServerEndReportsLongMessagesAndGoneClients) {
  IpcServerEnd server;
  server.Open("srv", "p");
  IpcClient client;
  client.Connect("srv", "p");
  ASSERT_TRUE(server.WaitForClient(5000));
  EXPECT_TRUE(server.TestAlive());
  char buffer[8];
  EXPECT_EQ(server.Receive(buffer, sizeof buffer, 0), 0);
  const std::string longer = "0123456789";
  client.Send(longer.data(), longer.size());
  EXPECT_EQ(server.Receive(buffer, sizeof buffer, 5000), -1);
  // Still waiting whole for a larger buffer.
  char large[16];
  EXPECT_EQ(server.Receive(large, sizeof large, 5000), 10);
  EXPECT_EQ(std::string(large, 10), longer);
  client.Disconnect();
  EXPECT_FALSE(server.TestAlive());
  EXPECT_EQ(server.Receive(large, sizeof large, 5000), -2);
}

TEST_F(IpcTest, RefusesNamesThatAreNotPlain) {
  // These names become parts of a path, where a slash or a pair of dots could lead out of the
  // directory. Both ends refuse them; dots inside a longer name, as in the last check, are fine.
  for (const char* name : {"", ".", "..", "a/b", "../x", "a\\b", "x\ny", "/abs"}) {
    EXPECT_FALSE(IsPlainIpcName(name)) << name;
    IpcClient client;
    EXPECT_THROW(client.Connect(name, "p"), Exception) << name;
    IpcServerEnd server;
    EXPECT_THROW(server.Open(name, "p"), Exception) << name;
  }
  EXPECT_TRUE(IsPlainIpcName("server-1.local"));
}

TEST_F(IpcTest, MissingServerRaisesTheSystemMessage) {
  IpcServerEnd server;
  // Makes the directory srv exist, so that the socket alone is missing and the error is ENOENT for
  // it.
  server.Open("srv", "other");
  IpcClient client;
  try {
    client.Connect("srv", "BrenmoxServer");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), std::strerror(ENOENT));
  }
}

TEST_F(IpcTest, RefusesLinksOnTheWay) {
  IpcServerEnd server;
  server.Open("srv", "p");
  const std::string root = Scratch.Path + "/tessarine";
  // One link stands in for the directory, the other for the socket, and both lead to the working
  // server. The last connect shows that the direct way still works.
  ASSERT_EQ(::symlink((root + "/srv").c_str(), (root + "/viadir").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/other").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/srv/p").c_str(), (root + "/other/p").c_str()), 0);
  IpcClient client;
  EXPECT_THROW(client.Connect("viadir", "p"), Exception);
  EXPECT_THROW(client.Connect("other", "p"), Exception);
  EXPECT_NO_THROW(client.Connect("srv", "p"));
}

TEST_F(IpcTest, MessageTooLargeIsRefusedBeforeSending) {
  IpcServerEnd server;
  server.Open("srv", "p");
  IpcClient client;
  client.Connect("srv", "p");
  ASSERT_TRUE(server.WaitForClient(5000));
  std::vector<uint8_t> huge(16u << 20);
  EXPECT_THROW(client.Send(huge.data(), huge.size()), IpcMessageTooLarge);
  char byte;
  // A 0 shows that no part of the message arrived, and also that the client is still connected,
  // since a gone one would give -2.
  EXPECT_EQ(server.Receive(&byte, 1, 0), 0);
}

// --- Other users (root only: the tests become "nobody" in a child) ---------------------------

TEST_F(IpcTest, RefusesDirectoriesAndSocketsOfAnotherUser) {
  const auto user = testing::FindUnprivilegedUser();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  IpcServerEnd server;
  server.Open("srv", "p");
  const std::string directory = Scratch.Path + "/tessarine/srv";
  IpcClient client;
  // Each step spoils one thing and puts it back before the next, so that each refusal has a single
  // cause: the socket's owner, the directory's owner, then a mode of 0755 in place of 0700.
  ASSERT_EQ(::chown(server.GetPath().c_str(), user->Uid, user->Gid), 0);
  EXPECT_THROW(client.Connect("srv", "p"), Exception);
  ASSERT_EQ(::chown(server.GetPath().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(directory.c_str(), user->Uid, user->Gid), 0);
  EXPECT_THROW(client.Connect("srv", "p"), Exception);
  ASSERT_EQ(::chown(directory.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  EXPECT_THROW(client.Connect("srv", "p"), Exception);
  ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
  EXPECT_NO_THROW(client.Connect("srv", "p"));
}

TEST_F(IpcTest, ClientRefusesAServerOfAnotherUser) {
  const auto user = testing::FindUnprivilegedUser();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  IpcServerEnd ours;
  ours.Open("srv", "own");  // makes the directories
  const std::string directory = Scratch.Path + "/tessarine/srv";
  const std::string path = directory + "/p";
  ASSERT_EQ(::chmod(Scratch.Path.c_str(), 0755), 0);
  // Opened up so that the other user can pass through (0711) and create a socket (0777).
  ASSERT_EQ(::chmod((Scratch.Path + "/tessarine").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  testing::HolderProcess planter;
  const int planted = planter.Start([&] {
    // The user has to change before listen, because that is when the kernel records the
    // credentials a connecting client will see. The codes 1 and 2 tell which step failed.
    if (!testing::BecomeUser(*user)) return 1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return 2;
    return 0;
  });
  ASSERT_EQ(planted, 0);
  // Made to look like ours: only the peer's credentials tell.
  ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((Scratch.Path + "/tessarine").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  IpcClient client;
  try {
    client.Connect("srv", "p");
    FAIL() << "connected to another user's server";
  } catch (const Exception& e) {
    // The text is checked because a missing socket or a wrong mode would raise an Exception too.
    EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(client.Connected());
}

TEST_F(IpcTest, ServerEndRefusesAClientOfAnotherUser) {
  const auto user = testing::FindUnprivilegedUser();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  IpcServerEnd server;
  server.Open("srv", "p");
  // Opened up on purpose, so that the other user's client can reach the
  // socket and only the server end's check stands in its way.
  ASSERT_EQ(::chmod(Scratch.Path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((Scratch.Path + "/tessarine").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((Scratch.Path + "/tessarine/srv").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.GetPath().c_str(), 0666), 0);
  const std::string path = server.GetPath();
  testing::HolderProcess stranger;
  const int connected = stranger.Start([&] {
    if (!testing::BecomeUser(*user)) return 1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    const char request[] = "hello";
    (void)!::send(fd, request, sizeof request, MSG_NOSIGNAL);
    return 0;
  });
  ASSERT_EQ(connected, 0);
  // A connection is waiting by now, so false means it was turned away, not that none came.
  EXPECT_FALSE(server.WaitForClient(200));
  EXPECT_FALSE(server.TestAlive());
}

}  // namespace
}  // namespace platform
