// An 8-bit adder with its carry out.
module add8 (input [7:0] a, input [7:0] b, output [8:0] s);
  assign s = a + b;
endmodule
