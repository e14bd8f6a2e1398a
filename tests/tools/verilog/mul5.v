// A 5x5 multiplier, the full product.
module mul5 (input [4:0] a, input [4:0] b, output [9:0] p);
  assign p = a * b;
endmodule
