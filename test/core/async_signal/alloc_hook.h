/*
 * This program's own allocator entry points (malloc, calloc, realloc, free,
 * the aligned forms, operator new and delete), which pass every call on to
 * the allocator behind them and count the calls made while a signal
 * handler that the test wraps is running: the library's objects, softdev
 * and the C++ runtime all reach them.
 *
 *   qrv_test::alloc_hook_wrap_handler(SIGALRM);   // after the handler is set
 *   ... run ...
 *   EXPECT_EQ(0u, qrv_test::alloc_hook_calls_in_handler());
 *   EXPECT_LT(0u, qrv_test::alloc_hook_handler_runs());
 */
#ifndef TEST_CORE_ASYNC_SIGNAL_ALLOC_HOOK_H_
#define TEST_CORE_ASYNC_SIGNAL_ALLOC_HOOK_H_

namespace qrv_test {

/* Puts a wrapper around the handler now installed for signo: the wrapper
 * marks its run and calls it. */
void alloc_hook_wrap_handler(int signo);

/* Allocator calls (allocations and frees) made inside the wrapped handler. */
unsigned long alloc_hook_calls_in_handler();
/* Runs of the wrapped handler. */
unsigned long alloc_hook_handler_runs();

} // namespace qrv_test

#endif
