#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "algorithms/distances.h"
#include "bench/algorithms2/bench_inputs.h"
double now(){return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();}
int main(int argc,char**argv){
  int n=1000; auto L=lorv_bench::link_matrix(n, lorv_bench::random_graph(n,10*n));
  std::vector<double> ref;
  for(int t: {1,8,15}){ setenv("LORV_THREADS",std::to_string(t).c_str(),1);
    for(int b: {32,64,96,128,192,256}){ double best=1e9; std::vector<double> D;
      for(int r=0;r<5;r++){ D=L; double t0=now(); lorv::floyd_warshall_fast(n,D.data(),1,b); best=std::min(best,now()-t0);}
      if(ref.empty()) ref=D; bool same = memcmp(ref.data(),D.data(),8*D.size())==0;
      printf("threads %d block %d: %.2f ms same %d\n",t,b,best*1e3,same);}}
}
