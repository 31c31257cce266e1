# Sourced: the processes started after it allocate with glibc's malloc in
# transparent huge pages, where the kernel gives them on request (its
# "madvise" mode, the common default). Page faults are most of the system
# time of a compiler, and of a test that moves tens of MiB. It changes how
# fast memory is had, not what a program does; the sanitizers' allocators
# do not use it.
case ":${GLIBC_TUNABLES:-}:" in
  *:glibc.malloc.hugetlb=*) ;;
  *) export GLIBC_TUNABLES=glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES} ;;
esac
