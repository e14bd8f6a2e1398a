// An 8-bit adder and comparator: zelkfhe compile examples/add_cmp8.v --out add_cmp8.txt
module add_cmp8 (
    input  [7:0] a,
    input  [7:0] b,
    output [8:0] sum,  // a + b with its carry
    output       lt,   // a < b
    output [7:0] max   // the larger of the two
);
  assign sum = a + b;
  assign lt  = a < b;
  assign max = lt ? b : a;
endmodule
