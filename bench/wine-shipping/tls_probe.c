/* Time of one HTTPS request as the agent makes it (a fresh libcurl handle per
 * request, so a new TCP connection and TLS handshake each time), with and
 * without the Windows certificate store added to the CA file
 * (CURLSSLOPT_NATIVE_CA, as service/Curl.cpp does on Windows). Built for
 * Windows against the kit's libcurl and run under Wine by run.sh --probe,
 * and natively for comparison.
 *
 *   tls_probe URL CAFILE [COUNT]
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static size_t discard(char* p, size_t s, size_t n, void* u) { (void)p; (void)u; return s * n; }

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double run(const char* url, const char* ca, long sslopts, int count, int reuse) {
  double* t = calloc((size_t)count, sizeof(double));
  CURL* kept = NULL;
  for (int i = 0; i < count; i++) {
    double start = now();
    CURL* h = reuse && kept ? kept : curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    if (sslopts) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, sslopts);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) fprintf(stderr, "request failed: %s\n", curl_easy_strerror(rc));
    if (reuse) kept = h; else curl_easy_cleanup(h);
    t[i] = now() - start;
  }
  if (kept) curl_easy_cleanup(kept);
  qsort(t, (size_t)count, sizeof(double), compare);
  double median = t[count / 2];
  free(t);
  return median * 1000;
}

int main(int argc, char** argv) {
  if (argc < 3) { fprintf(stderr, "usage: tls_probe URL CAFILE [COUNT]\n"); return 2; }
  int count = argc > 3 ? atoi(argv[3]) : 20;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  run(argv[1], argv[2], 0, 2, 0); /* warm-up */
  printf("fresh handle, CA file:               %6.1f ms\n", run(argv[1], argv[2], 0, count, 0));
#ifdef _WIN32
  printf("fresh handle, CA file + system store: %6.1f ms\n",
         run(argv[1], argv[2], CURLSSLOPT_NATIVE_CA, count, 0));
#endif
  printf("one handle kept (connection reused):  %6.1f ms\n", run(argv[1], argv[2], 0, count, 1));
  return 0;
}
