// Built into the programs only under the sanitizers. libpqxx 6.4 loses the
// libpq result of a statement sent on a connection that broke under it
// (about 200 bytes each time the database goes away mid-statement): its
// leak, not ours, and one a station must survive. LeakSanitizer asks the
// program for these lines at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpqxx-6.4.so\n"; }
