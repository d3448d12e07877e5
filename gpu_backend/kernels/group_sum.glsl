// Sum over the 256 threads of a work group: each thread passes what it
// accumulated, the values are combined in shared memory in a tree, and
// every thread gets the result. Include after common.glsl; every thread
// of the group must call it, and may call it again.
shared acc_t group_sum_values[256];

acc_t group_sum(acc_t value) {
  const uint t = gl_LocalInvocationIndex;
  group_sum_values[t] = value;
  barrier();
  for (uint stride = 128u; stride > 0u; stride >>= 1u) {
    if (t < stride) group_sum_values[t] = acc_add(group_sum_values[t], group_sum_values[t + stride]);
    barrier();
  }
  const acc_t total = group_sum_values[0];
  barrier();  // read by all before the next call writes
  return total;
}
