/* A C program that uses orv-tracked through orv/tracked.h alone, compiled as C99: each call of
 * the interface once, its results and its failures. Run by CTest; exits 0 when every check
 * holds, and prints each failed check otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <orv/tracked.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts the checks that did not hold. A failed check does not stop the run, so one run reports
   them all, and main turns a count above zero into exit status 1. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement, so it also works as the body of an if
   without braces. The condition is evaluated once. The last error is read after it, so the message
   shows what the library call inside the condition recorded. */
#define CHECK(condition)                                                               \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      fprintf(stderr, "%s:%d: check failed: %s (last error: %s, %s)\n", __FILE__, __LINE__, \
              #condition, orv_tracked_status_name(orv_tracked_last_error()),           \
              orv_tracked_last_error_message());                                       \
      ++failures;                                                                      \
    }                                                                                  \
  } while (0)

/* A NULL text counts as not containing the part, so a call that failed and left no result gives a
   failed check instead of a crash in strstr. */
static int contains(const char *text, const char *part) {
  return text != NULL && strstr(text, part) != NULL;
}

/* The test's own home, git configuration and remote, below a fresh directory: nothing of the
 * user's is read or written. */
static int isolate(char *dir, size_t size, char *remote, size_t remote_size) {
  const char *tmp = getenv("TMPDIR");
  char command[8192];
  /* An unset or empty TMPDIR falls back to /tmp. mkdtemp then replaces the six X's in place, so
     dir is first the template and afterwards the real name; the paths below must be built after
     that call. */
  snprintf(dir, size, "%s/orv-c-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) return 0;
  char home[2048], config[2048];
  snprintf(home, sizeof home, "%s/home", dir);
  snprintf(config, sizeof config, "%s/gitconfig", dir);
  snprintf(remote, remote_size, "%s/remote.git", dir);
  /* Creates an empty file, so git has a global configuration to read that holds no settings. */
  FILE *file = fopen(config, "w");
  if (file == NULL) return 0;
  fclose(file);
  /* These must be set before the first library call and before git init, since child processes
     inherit them. */
  setenv("ORV_HOME", home, 1);
  setenv("GIT_CONFIG_GLOBAL", config, 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  /* The single quotes keep a path with spaces as one shell argument. */
  snprintf(command, sizeof command, "git init -q --bare '%s'", remote);
  return system(command) == 0;
}

int main(void) {
  char dir[1024], remote[2048];
  if (!isolate(dir, sizeof dir, remote, sizeof remote)) {
    fprintf(stderr, "cannot set up a directory of the test's own\n");
    return 1;
  }

  CHECK(orv_tracked_abi_version() >> 16 == ORV_TRACKED_ABI_MAJOR);
  /* The version packs the major number above bit 16 and the minor number in the low 16 bits:
     0x00010002 would be major 1, minor 2. */
  CHECK((orv_tracked_abi_version() & 0xffffu) == ORV_TRACKED_ABI_MINOR); /* this very build */
  CHECK(strlen(orv_tracked_version()) >= 5);
  CHECK(strcmp(orv_tracked_status_name(ORV_TRACKED_OK), "ok") == 0);
  CHECK(strcmp(orv_tracked_status_name(ORV_TRACKED_ENOTHING_TO_COMMIT), "nothing_to_commit") == 0);
  CHECK(strcmp(orv_tracked_status_name(ORV_TRACKED_ESTORE_DAMAGED), "store_damaged") == 0);
  CHECK(strcmp(orv_tracked_status_name(ORV_TRACKED_EINVALID_ARGUMENT), "invalid_argument") == 0);
  CHECK(strcmp(orv_tracked_status_name(-14), "unknown") == 0);
  CHECK(strcmp(orv_tracked_status_name(1), "unknown") == 0);

  /* One pointer takes each result in turn. Every text handed out is freed before the next call
     overwrites the pointer. */
  char *text = NULL;
  CHECK(orv_tracked_home(&text) == ORV_TRACKED_OK);
  /* Compares only the first strlen(dir) characters: the home must lie below the fresh directory,
     which shows that ORV_HOME took effect. */
  CHECK(text != NULL && strncmp(text, dir, strlen(dir)) == 0);
  orv_tracked_free(text);

  CHECK(orv_tracked_sync_enable(remote, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"change\": \"no_store\""));
  orv_tracked_free(text);

  CHECK(orv_tracked_ensure_agent("quill", &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "/agents/quill"));
  orv_tracked_free(text);

  /* Bytes with a NUL in them, and a file in a new directory. */
  const char memory[] = {'n', 'o', 't', 'e', '\0', '\n'};
  /* The size is passed explicitly because the content holds a NUL: sizeof gives 6 bytes, where
     strlen would stop at 4. */
  orv_tracked_file files[2] = {{"memory.md", memory, sizeof memory},
                               {"notes/today.md", "today\n", 6}};
  CHECK(orv_tracked_commit_files("quill", files, 2, "first memory", NULL, &text) ==
        ORV_TRACKED_OK);
  CHECK(contains(text, "\"branch\": \"a-quill\""));
  CHECK(contains(text, "\"commit_id\": \""));
  CHECK(contains(text, "\"succeeded\": true"));
  orv_tracked_free(text);
  CHECK(orv_tracked_last_error() == ORV_TRACKED_OK);
  CHECK(strcmp(orv_tracked_last_error_message(), "") == 0);

  /* The same bytes again: nothing to commit, a code of its own. */
  text = (char *)"not cleared";
  CHECK(orv_tracked_commit_files("quill", files, 2, "again", NULL, &text) ==
        ORV_TRACKED_ENOTHING_TO_COMMIT);
  CHECK(text == NULL);
  CHECK(orv_tracked_last_error() == ORV_TRACKED_ENOTHING_TO_COMMIT);
  CHECK(strlen(orv_tracked_last_error_message()) > 0);

  /* A path already in the worktree, committed by name; no result asked for. */
  char path[2048];
  /* Spells out where the worktree of quill lies below the home. The directory exists because
     orv_tracked_ensure_agent ran earlier. */
  snprintf(path, sizeof path, "%s/home/psyches/tracked/agents/quill/plain.md", dir);
  FILE *plain = fopen(path, "w");
  CHECK(plain != NULL);
  if (plain != NULL) {
    fputs("plain\n", plain);
    fclose(plain);
  }
  const char *paths[1] = {"plain.md"};
  CHECK(orv_tracked_commit_paths("quill", paths, 1, "by name", "", NULL) == ORV_TRACKED_OK);

  CHECK(orv_tracked_agents(&text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"schema\": 1"));
  CHECK(contains(text, "\"id\": \"quill\""));
  /* Zero unpushed commits means both commits so far have already reached the bare remote. */
  CHECK(contains(text, "\"unpushed\": 0"));
  orv_tracked_free(text);

  CHECK(orv_tracked_agent_status("quill", &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"subject\": \"by name\""));
  orv_tracked_free(text);

  /* A limit of 2 returns the two newest commits, "by name" and "first memory". The seed commit is
     the third and stays out; the refused "again" commit left no entry to take a place. */
  CHECK(orv_tracked_log("quill", 2, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"subject\": \"by name\""));
  CHECK(contains(text, "\"subject\": \"first memory\""));
  CHECK(!contains(text, "init: tracked seed"));
  orv_tracked_free(text);
  /* A limit of -1 reaches back past those two to the seed commit. */
  CHECK(orv_tracked_log("quill", -1, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "init: tracked seed"));
  orv_tracked_free(text);

  CHECK(orv_tracked_sync_status("quill", &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"state\": \"enabled\""));
  CHECK(contains(text, "\"agent\": {"));
  orv_tracked_free(text);
  CHECK(orv_tracked_sync_agent("quill", 0, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"gate\": \"run\""));
  orv_tracked_free(text);
  CHECK(orv_tracked_sync_pending(0, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"agents\": []"));
  orv_tracked_free(text);

  /* Failures: a bad id, a missing worktree, a refused path, NULL arguments. */
  CHECK(orv_tracked_ensure_agent("a b", &text) == ORV_TRACKED_EINVALID_ID);
  CHECK(contains(orv_tracked_last_error_message(), "invalid id"));
  /* No worktree was ever made for wren, and reading its log reports that as an error. */
  CHECK(orv_tracked_log("wren", -1, &text) == ORV_TRACKED_EWORKTREE_FAILED);
  orv_tracked_file outside = {"../outside.md", "x", 1};
  CHECK(orv_tracked_commit_files("quill", &outside, 1, "out", NULL, NULL) ==
        ORV_TRACKED_EPATH_REFUSED);
  CHECK(orv_tracked_ensure_agent(NULL, NULL) == ORV_TRACKED_EINVALID_ARGUMENT);
  /* A NULL array with a count of 1 is refused, and the message names the argument at fault. */
  CHECK(orv_tracked_commit_files("quill", NULL, 1, "m", NULL, NULL) ==
        ORV_TRACKED_EINVALID_ARGUMENT);
  CHECK(contains(orv_tracked_last_error_message(), "files"));

  /* Cancelled, then resumed: the interface is usable again. */
  orv_tracked_cancel();
  orv_tracked_file later = {"later.md", "later\n", 6};
  /* The cancelled call must leave nothing committed: the same file is committed again after the
     resume, and that call has to return OK, not "nothing to commit". */
  CHECK(orv_tracked_commit_files("quill", &later, 1, "cancelled", NULL, NULL) ==
        ORV_TRACKED_ECANCELLED);
  orv_tracked_resume();
  CHECK(orv_tracked_commit_files("quill", &later, 1, "after resume", NULL, &text) ==
        ORV_TRACKED_OK);
  CHECK(contains(text, "\"subject\": \"after resume\""));
  orv_tracked_free(text);

  CHECK(orv_tracked_sync_disable() == ORV_TRACKED_OK);
  /* A NULL agent asks for the status without naming an agent. After the disable the state reads
     "declined". */
  CHECK(orv_tracked_sync_status(NULL, &text) == ORV_TRACKED_OK);
  CHECK(contains(text, "\"state\": \"declined\""));
  orv_tracked_free(text);
  orv_tracked_free(NULL);

  char command[2048];
  /* The directory is removed whether or not checks failed. A removal that fails is only printed
     and does not change the exit status. */
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", dir);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("every check of the C interface held\n");
  return 0;
}
